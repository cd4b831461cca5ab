// Readable names for table-driven cases: the case's `what`, letters and
// digits only.
#pragma once

#include <cctype>
#include <string>

#include <gtest/gtest.h>

inline std::string caseName(const std::string& what) {
    std::string name;
    bool gap = false;
    for (char c : what) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            if (gap && !name.empty()) name += '_';
            name += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return name;
}

// For INSTANTIATE_TEST_SUITE_P: names each case after its `what` field.
struct NameByWhat {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return caseName(info.param.what);
    }
};
