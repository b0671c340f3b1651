#pragma once

#include <cstdint>
#include <span>

#include "j2534.hpp"

namespace zorvik {

// Copies `bytes` to the start of msg.Data and sets DataSize; refuses (writing nothing) when
// they do not fit in the 4128 bytes. Other fields are not touched.
bool set_msg_data(PASSTHRU_MSG& msg, std::span<const std::uint8_t> bytes);

}  // namespace zorvik
