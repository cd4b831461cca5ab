// The stage, version 3's writing part, as the committed image
// firmware/stage/stage.ihx holds it (RAM from 0x0100): made into code when
// the tool is built, so that building the tool needs no SDCC.
#pragma once

#include <cstdint>
#include <span>

std::span<const std::uint8_t> stageCode();
