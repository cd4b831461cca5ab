// libFuzzer target: any bytes as what an RFC 2217 server sends. The reader
// must never crash, never keep more of a subnegotiation than its limit, give
// no more data than it read, and read the same whether the bytes come at
// once or in pieces (the first byte chooses where they are cut).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "link/rfc2217_reader.h"

namespace {

struct Read {
    std::vector<std::uint8_t> data;
    std::vector<TelnetEvent> events;
};

bool same(const Read& a, const Read& b) {
    if (a.data != b.data || a.events.size() != b.events.size()) return false;
    for (std::size_t i = 0; i < a.events.size(); ++i) {
        const TelnetEvent& x = a.events[i];
        const TelnetEvent& y = b.events[i];
        if (x.kind != y.kind || x.option != y.option || x.payload != y.payload || x.truncated != y.truncated ||
            x.dataBefore != y.dataBefore) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = 1 + bytes[0] % 7;
    ++bytes;
    --size;
    Read whole;
    TelnetReader wholeReader;
    wholeReader.feed(bytes, size, whole.data, whole.events);
    Read pieces;
    TelnetReader pieceReader;
    for (std::size_t at = 0; at < size; at += step) {
        pieceReader.feed(bytes + at, size - at < step ? size - at : step, pieces.data, pieces.events);
    }
    if (!same(whole, pieces)) std::abort();
    if (whole.data.size() > size) std::abort();
    std::size_t lastBefore = 0;
    for (const TelnetEvent& e : whole.events) {
        if (e.payload.size() > TelnetReader::mostSubnegotiationBytes) std::abort();
        if (e.dataBefore < lastBefore || e.dataBefore > whole.data.size()) std::abort();
        lastBefore = e.dataBefore;
        if (const auto message = comPortMessage(e)) {
            if (message->value.size() + 1 != e.payload.size()) std::abort();
            [[maybe_unused]] const auto baud = baudRateValue(message->value);
        }
    }
    return 0;
}
