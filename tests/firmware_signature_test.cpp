// How the upload tells our bootloader from any other by what it sends after
// the block count.
#include <gtest/gtest.h>

#include "link/firmware_signature.h"
#include "support/case_name.h"

namespace {

struct SignatureCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool ours;
};

void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.what; }

class AfterTheBlockCount : public testing::TestWithParam<SignatureCase> {};

TEST_P(AfterTheBlockCount, IsOursOnlyForTheSignatureAndAVersion) {
    EXPECT_EQ(isOurFirmware(GetParam().bytes), GetParam().ours);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AfterTheBlockCount,
    testing::Values(SignatureCase{"version 1", {0x43, 0x56, 0x58, 0x42, 0x01}, true},
                    SignatureCase{"a later version", {0x43, 0x56, 0x58, 0x42, 0x07}, true},
                    SignatureCase{"version 0 was never made", {0x43, 0x56, 0x58, 0x42, 0x00}, false},
                    SignatureCase{"nothing", {}, false},
                    SignatureCase{"one answer byte", {0x00}, false},
                    SignatureCase{"the signature without its version", {0x43, 0x56, 0x58, 0x42}, false},
                    SignatureCase{"a byte more than the signature", {0x43, 0x56, 0x58, 0x42, 0x01, 0x00}, false},
                    SignatureCase{"one byte wrong", {0x43, 0x56, 0x58, 0x43, 0x01}, false},
                    SignatureCase{"five bytes of an unknown bootloader", {0x79, 0x79, 0x79, 0x79, 0x79}, false}),
    NameByWhat());

}  // namespace
