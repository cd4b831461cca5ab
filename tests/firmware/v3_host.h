// The host's side of version 3 (doc/conversation.md, "Ours, version 3"),
// played by the firmware tests against the simulated board: the frames and
// answers, the stage as the tool sends it, and a host that uploads the way
// the tool does (retries, the window, the rate switch and its fallback)
// while one byte of the line is lost, flipped or doubled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "firmware/sim_board.h"

namespace firmware {

inline const std::vector<std::uint8_t> signatureV3 = {0x43, 0x56, 0x58, 0x42, 0x03};  // "CVXB", version 3

// A frame: the first byte, its arguments, the CRC-16 of both (low first).
std::vector<std::uint8_t> v3Frame(std::uint8_t first, const std::vector<std::uint8_t>& arguments = {});
// Block k as a frame: 80+k and image[64k..64k+63] (0 past its end).
std::vector<std::uint8_t> v3Block(const std::vector<std::uint8_t>& image, std::size_t k);
// A block's CRC as the stage reports it for `68`: block 0 from its fifth byte.
std::uint16_t v3BlockCrc(const std::vector<std::uint8_t>& image, std::size_t k);
// The stage as built (STAGE_IMAGE), and as the resident takes it: L (low
// first), the bytes, their CRC-16 (low first).
std::vector<std::uint8_t> stageBytes();
std::vector<std::uint8_t> stageMessage(const std::vector<std::uint8_t>& stage);

// One byte damaged on the line, host to board or board to host; its index
// counts the bytes of that direction from the stage's first frame on.
struct V3Fault {
    bool toBoard = true;
    LineFault::Kind kind = LineFault::None;
    std::size_t index = 0;
};

struct V3Options {
    bool rateSwitch = false;  // 72 01 and the confirming ping at 250,000 baud
};

// What the host knows at the end, as the tool would report it.
enum class V3Outcome {
    Started,        // 73 answered 06: the new program runs
    Unchanged,      // every block equal: nothing written, 67/73 done
    GaveUp,         // the host gave up; it cannot say more than what it saw
};

class V3Host {
public:
    V3Host(SimBoard& board, std::vector<std::uint8_t> image, std::size_t blocks, V3Options options = {});

    // Arms one fault of the line for the stage's conversation.
    void armFault(V3Fault fault);

    // The steps; each false when the host gives up on it.
    bool handshake();   // 75, h0..h3, n: 06, CVXB 03 06
    bool loadStage();   // the stage, three sends at most: 06
    bool ping(int sends = 4);  // 70: version 1, W, the entry
    bool rate();        // 72 01 and the confirming ping, with the fallback
    bool crcs();        // 68 00 n: which blocks differ
    bool erase();       // 65
    bool blocksOut();   // the blocks that differ, up to W ahead
    bool area();        // 63: equal to the image's
    bool store();       // 67
    bool start();       // 73

    // All of it, in the tool's order; the outcome as the host sees it.
    V3Outcome upload();

    int window() const { return window_; }
    int baud() const { return baud_; }
    const std::vector<std::size_t>& differing() const { return differing_; }
    std::vector<std::uint8_t> pingEntry() const { return entry_; }
    long blockSends() const { return blockSends_; }
    // What went wrong on the way, one line each.
    const std::string& log() const { return log_; }

    // Host bounds in simulated seconds (the chip is simulated slower than
    // real time; the tool's own bounds are in wall time).
    double answerBound = 0.25;
    double stageBound = 1.0;
    // The host stops running the chip at this simulated time (a reset cuts
    // the upload there): every later step fails at once.
    double deadline = 1e9;
    // Blocks sent ahead of their 06, at most W. One by default: the
    // simulator loses bytes it receives while the chip sends an answer of
    // several bytes (see sim_board.h), which a second block in flight
    // meets at every 06; the tests that show the window set it to W.
    int ahead = 1;

private:
    void send(std::vector<std::uint8_t> bytes);
    // Runs until `count` bytes have come after the cursor or `bound` passes.
    std::vector<std::uint8_t> receive(std::size_t count, double bound);
    void takeAll();            // the cursor past everything received
    void quiet(double seconds);
    std::optional<std::vector<std::uint8_t>> command(std::uint8_t letter, const std::vector<std::uint8_t>& args,
                                                     std::size_t payload, int sends = 4);
    bool shortCommand(std::uint8_t letter, const std::vector<std::uint8_t>& args = {});
    void setBaud(int baud);

    SimBoard& board_;
    std::vector<std::uint8_t> image_;
    std::size_t blocks_;
    V3Options options_;
    std::size_t cursor_ = 0;   // into board_.chipSent()
    V3Fault fault_;
    bool faultArmed_ = false;
    std::size_t sentToBoard_ = 0;
    int window_ = 0;
    int baud_ = 57600;
    std::vector<std::size_t> differing_;
    std::vector<std::uint8_t> entry_;
    long blockSends_ = 0;
    std::string log_;
};

}  // namespace firmware
