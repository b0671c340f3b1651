#pragma once

// The device operations every action is built from: one request on device channel 0 with its
// failure worded for the activity log, the refresh that reads everything the window shows,
// and the disconnect.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "device.hpp"

namespace zorvik::config {

// The device channel of every configuration request.
inline constexpr std::uint8_t CONFIG_CHANNEL = 0;

// Time-outs of the requests, in milliseconds.
inline constexpr std::uint32_t PING_TIMEOUT_MS = 1500;
inline constexpr std::uint32_t READ_TIMEOUT_MS = 2000;     // every read of a refresh
inline constexpr std::uint32_t SETTING_TIMEOUT_MS = 3000;  // name, mode, passkey
inline constexpr std::uint32_t RANDOM_PASSKEY_TIMEOUT_MS = 5000;
inline constexpr std::uint32_t FACTORY_RESET_TIMEOUT_MS = 5000;
inline constexpr std::uint32_t NEW_PASSPHRASE_TIMEOUT_MS = 8000;

// The unit's refusal texts by status byte; empty for a status it has no text for.
std::string_view status_text(std::uint8_t status);
// "link: ...", "no answer", "device refused: ...", "cancelled".
std::string request_failure_text(const RequestError& error);

// One request on CONFIG_CHANNEL of the open link: the reply data, or the failure worded for a
// log line ("not connected" without a link, nothing sent then).
std::expected<std::vector<std::uint8_t>, std::string> device_request(AppState& state, std::uint8_t command,
                                                                     std::span<const std::uint8_t> payload,
                                                                     std::uint32_t timeout_ms);

// Reads identity, mode, credentials and, over USB from ESP firmware 1.0.4 on, the passkey.
// Every failure is one log line; what could not be read keeps its earlier value, except the
// passkey, which is forgotten first.
void refresh(AppState& state);

// Drops the link (logging "disconnected" when there was one) and forgets what was read
// through it.
void disconnect(AppState& state);

}  // namespace zorvik::config
