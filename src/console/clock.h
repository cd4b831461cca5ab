// Millisecond wall-clock stamps and the seconds figure shown to the user.
#pragma once

#include <cstdint>
#include <string>

// Milliseconds of local wall-clock time: day number (1 January of the year 1
// is day 1) times 86,400,000 plus the milliseconds since local midnight.
using MillisecondStamp = std::int64_t;

// The stamp of the current moment. The zone offset is looked up once, at
// program start, so summer/winter changes during a run do not show.
MillisecondStamp readClock();

// The seconds from `since` to `until` with two decimals ("0.13", "-0.00",
// "3600.00"), rounded as the figure has always been rounded: in 80-bit
// extended precision, halves going up by their base-2 value.
std::string elapsedSecondsText(MillisecondStamp since, MillisecondStamp until);
