#include "link/signature.h"

#include <algorithm>

namespace {

std::size_t lengthOf(std::uint8_t version) {
    return signatureBytes.size() + (version >= 2 ? 2 : 1);
}

bool validStatus(std::uint8_t status) {
    return status == statusReady || status == statusProtected;
}

}  // namespace

SignatureRead readSignature(const std::vector<std::uint8_t>& stream) {
    SignatureRead read;
    if (stream.empty()) return read;
    const std::size_t head = std::min(stream.size(), signatureBytes.size());
    if (!std::equal(stream.begin(), stream.begin() + static_cast<long>(head), signatureBytes.begin())) {
        read.kind = stream.size() == 1 ? SignatureRead::Kind::oneByte : SignatureRead::Kind::damaged;
        return read;
    }
    read.kind = SignatureRead::Kind::beginning;
    if (stream.size() <= signatureBytes.size()) return read;
    read.version = stream[signatureBytes.size()];
    // Version 0 was never made; a later one than this tool knows cannot be
    // told from a damaged byte.
    if (read.version == 0 || read.version > newestVersion) {
        read.kind = SignatureRead::Kind::damaged;
        return read;
    }
    read.length = lengthOf(read.version);
    if (stream.size() < read.length) return read;
    if (stream.size() > read.length || (read.version >= 2 && !validStatus(stream[read.length - 1]))) {
        read.kind = SignatureRead::Kind::damaged;
        return read;
    }
    if (read.version >= 2) read.status = stream[read.length - 1];
    read.kind = SignatureRead::Kind::ours;
    return read;
}

SignatureRead readAsSettled(const std::vector<std::uint8_t>& stream) {
    SignatureRead read = readSignature(stream);
    if (read.kind == SignatureRead::Kind::beginning) {
        read.kind = stream.size() == 1 ? SignatureRead::Kind::oneByte : SignatureRead::Kind::damaged;
    }
    return read;
}
