// The bytes of Telnet (RFC 854/855) and of its COM-PORT-OPTION (RFC 2217)
// that a client of a serial port server needs.
#pragma once

#include <cstdint>

namespace telnet {

inline constexpr std::uint8_t iac = 255;   // "interpret as command"
inline constexpr std::uint8_t dont = 254;
inline constexpr std::uint8_t doOption = 253;
inline constexpr std::uint8_t wont = 252;
inline constexpr std::uint8_t will = 251;
inline constexpr std::uint8_t sb = 250;    // subnegotiation begins
inline constexpr std::uint8_t se = 240;    // subnegotiation ends

inline constexpr std::uint8_t optionBinary = 0;
inline constexpr std::uint8_t optionEcho = 1;
inline constexpr std::uint8_t optionSuppressGoAhead = 3;
inline constexpr std::uint8_t optionComPort = 44;

}  // namespace telnet

namespace comport {

// The client's command codes; the server answers each with the code + 100.
inline constexpr std::uint8_t signature = 0;
inline constexpr std::uint8_t setBaudRate = 1;
inline constexpr std::uint8_t setDataSize = 2;
inline constexpr std::uint8_t setParity = 3;
inline constexpr std::uint8_t setStopSize = 4;
inline constexpr std::uint8_t setControl = 5;
inline constexpr std::uint8_t notifyLineState = 6;
inline constexpr std::uint8_t notifyModemState = 7;
inline constexpr std::uint8_t flowControlSuspend = 8;
inline constexpr std::uint8_t flowControlResume = 9;
inline constexpr std::uint8_t purgeData = 12;
inline constexpr std::uint8_t serverOffset = 100;

// Values.
inline constexpr std::uint8_t parityNone = 1;
inline constexpr std::uint8_t parityOdd = 2;
inline constexpr std::uint8_t parityEven = 3;
inline constexpr std::uint8_t stopOne = 1;
inline constexpr std::uint8_t stopTwo = 2;
inline constexpr std::uint8_t controlNoFlow = 1;
inline constexpr std::uint8_t controlSoftwareFlow = 2;
inline constexpr std::uint8_t controlHardwareFlow = 3;
inline constexpr std::uint8_t controlDtrOn = 8;
inline constexpr std::uint8_t controlDtrOff = 9;
inline constexpr std::uint8_t controlRtsOn = 11;
inline constexpr std::uint8_t controlRtsOff = 12;
inline constexpr std::uint8_t purgeReceived = 1;   // what the server holds from the device
inline constexpr std::uint8_t purgeBoth = 3;

}  // namespace comport
