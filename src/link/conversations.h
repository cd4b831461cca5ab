// The bootloaders the upload can speak to, each as a short table, and the one
// place where the upload chooses among them. doc/conversation.md has the
// bytes on the wire.
#pragma once

#include <cstdint>

#include "link/signature.h"

// Bytes of the conversation.
inline constexpr std::uint8_t commandByte = 0x75;      // 'u': upload
inline constexpr std::uint8_t identifyByte = 0x69;     // 'i': ours from version 2, while listening
inline constexpr std::uint8_t startByte = 0x67;        // 'g': ours from version 2, after the flash's CRC
inline constexpr std::uint8_t acknowledgeByte = 0x06;
inline constexpr std::uint8_t resendByte = 0x15;       // ours from version 2: the check failed
inline constexpr unsigned blockSize = 64;
inline constexpr unsigned checkSize = 2;               // CRC-16 after each block, version 2

// How a block goes out.
enum class BlockForm {
    byteByByte,      // each byte sent before the next: any bootloader keeps up
    whole,           // 64 bytes in one write
    wholeWithCheck,  // 64 bytes and their CRC-16 in one write
};

// What counts as a block's answer.
enum class AnswerRule {
    anyButResend,         // any byte but 0x15, which no bootloader means as "taken"
    acknowledgeOnly,      // 0x06, anything else refuses the block
    acknowledgeOrResend,  // 0x06, or 0x15 for "send it again"
};

// What follows the signature.
enum class Flow {
    blocks,  // the blocks, in the form and by the rules below
    stage,   // ours from version 3: the stage into RAM, then its own frames (stage_upload.cpp)
};

// How the upload ends once every block was answered.
enum class Ending {
    resetPulse,      // the closing lines, then a restart into the new program
    verifyAndStart,  // compare the flash's CRC-16 with the image, then the start command
};

struct Conversation {
    const char* name;
    Flow flow;
    BlockForm blocks;
    AnswerRule answers;
    unsigned sendsPerBlock;  // the first send and the resends
    Ending ending;
    int pauseBeforeBlocksMs;  // after the signature: the board erases its old entry then
};

inline constexpr Conversation unknownBootloader{
    "a bootloader the tool does not know", Flow::blocks, BlockForm::byteByByte, AnswerRule::anyButResend, 1, Ending::resetPulse, 0};
inline constexpr Conversation oursVersion1{
    "ours, version 1", Flow::blocks, BlockForm::whole, AnswerRule::acknowledgeOnly, 1, Ending::resetPulse, 0};
inline constexpr Conversation oursVersion2{
    "ours, version 2", Flow::blocks, BlockForm::wholeWithCheck, AnswerRule::acknowledgeOrResend, 3, Ending::verifyAndStart,
    25};
// The block fields do not apply: the stage's frames carry their own index
// and check, and it is sent three times at most.
inline constexpr Conversation oursVersion3{
    "ours, version 3", Flow::stage, BlockForm::whole, AnswerRule::acknowledgeOrResend, 3, Ending::verifyAndStart, 0};

// The conversation for what the board said after the block count.
const Conversation& conversationFor(const SignatureRead& signature);
