#pragma once

// How the unit carries out one request: a pure function of the unit's state, so that the
// answer to every command can be checked without a link.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "unit_state.hpp"
#include "wire.hpp"

namespace zorvik::sim {

// A message that the unit puts on a channel's bus.
struct BusMessage {
    std::uint8_t channel = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t tx_flags = 0;
    bool periodic = false;  // sent by a periodic message rather than by CMD_WRITE
};

struct CommandResult {
    std::uint8_t status = status::NOERROR;
    std::vector<std::uint8_t> data;  // the reply data (the response payload from byte 4 on)
    // CMD_WRITE accepted: the message goes on the bus once its transmit report is out.
    std::optional<BusMessage> transmit;
};

// Runs the command `command` with `payload`, received on device channel `channel` over a link of
// kind `link`, against `unit`. Refusals leave the state as it was.
CommandResult run_command(UnitState& unit, SecretSource& secrets, LinkKind link,
                          std::uint8_t channel, std::uint8_t command,
                          std::span<const std::uint8_t> payload);

// The value GET_CONFIG reports for a parameter nobody has set.
std::uint32_t config_default(const Channel& channel, std::uint32_t parameter);

}  // namespace zorvik::sim
