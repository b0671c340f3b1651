#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace zorvik::test {

// The folder of the committed test data; ZORVIK_TEST_DATA overrides the built-in path
// (the Windows runs point it at the same folder as Wine sees it).
inline std::string test_data_dir() {
    if (const char* dir = std::getenv("ZORVIK_TEST_DATA"); dir && *dir) return dir;
    return ZORVIK_TEST_DATA_DIR;
}

inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int high = -1;
    for (char c : hex) {
        int v = nibble(c);
        if (v < 0) continue;  // spaces and separators are allowed
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

}  // namespace zorvik::test
