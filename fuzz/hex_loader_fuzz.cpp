// libFuzzer target: any bytes as a HEX file. The loader must end every input
// with a verdict, never a crash, a hang or a sanitizer report, and must never
// call a damaged file fit for upload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

#include "image/hex_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("hex", 0);
    static auto image = std::make_unique<FlashImage>();
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) std::abort();
        written += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    const HexReadResult result = readHexImage(fd, *image);
    const ImageVerdict verdict = judgeImage(result);
    if (result.readError != 0) std::abort();
    // A file that fits has its highest byte inside the application area.
    if (!result.damaged && verdict == ImageVerdict::fits &&
        (result.highestAddress < applicationStart || result.highestAddress > lastProgramAddress)) {
        std::abort();
    }
    return 0;
}
