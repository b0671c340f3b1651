#pragma once

// The built library's exports for tests: loaded once, a failed load fails the calling test.

#include <gtest/gtest.h>

#include "j2534_loader.hpp"

namespace zorvik::test {

using loader::J2534Api;
using u32 = loader::u32;

inline const J2534Api* load_j2534(const std::string& path) {
    auto api = loader::load_j2534(path);
    if (!api) {
        ADD_FAILURE() << api.error();
        return nullptr;
    }
    return *api;
}

}  // namespace zorvik::test
