/*
 * Turns a Device call on channel 0 into either reply bytes or a failure text ready for the log,
 * and builds refresh and disconnect on top of it. refresh reads identity, mode, credentials and
 * passkey, in that order. Each read logs its own failure and, on failure, leaves its state
 * unchanged, except the passkey, which is reset first. Because refresh_passkey checks
 * fw_passkey_ok, it depends on the identity that refresh_identity has just read. disconnect
 * releases the link and forgets everything read through it.
 */
#include "device_ops.hpp"

#include <fmt/format.h>

#include <utility>

#include "reply_data.hpp"

namespace zorvik::config {
namespace {

using Answer = std::expected<std::vector<std::uint8_t>, std::string>;

Answer read_request(AppState& state, std::uint8_t command) {
    return device_request(state, command, {}, READ_TIMEOUT_MS);
}

// Identity: all four requests go out before any answer is looked at.
void refresh_identity(AppState& state) {
    // Each of these reads waits up to READ_TIMEOUT_MS.
    const Answer version = read_request(state, CMD_GET_VERSION);
    const Answer serial = read_request(state, CMD_GET_SERIAL);
    const Answer status = read_request(state, CMD_GET_STATUS);
    const Answer vbatt = read_request(state, CMD_READ_VBATT);

    // Only the first failure is told; a supply that cannot be read is shown as 0.
    for (const Answer* answer : {&version, &serial, &status}) {
        if (!*answer) {
            log_owned(state, fmt::format("identity: {}", answer->error()));
            return;
        }
    }
    // The version reply needs 16 bytes: byte 1 is the hardware revision, and three little-endian
    // words sit at offsets 4, 8 and 12. The status reply needs 4 bytes, although only byte 0 is
    // read. The serial reply has no minimum length.
    if (version->size() < 16 || status->size() < 4) {
        log_line(state, "identity: short reply");
        return;
    }
    const std::span<const std::uint8_t> v(*version);
    Identity identity;
    identity.serial = serial_text(*serial);
    identity.hw_rev = v[1];
    identity.esp_fw = le_u32(v.subspan(4));
    identity.stm32_fw = le_u32(v.subspan(8));
    identity.protocols = le_u32(v.subspan(12));
    identity.vehicle_mv = vbatt && vbatt->size() >= 4 ? le_u32(*vbatt) : 0;
    // Bit 0x10 of the first status byte marks the factory passkey. For example, 0x13 sets the flag
    // and 0x03 does not.
    identity.factory_passkey = ((*status)[0] & 0x10) != 0;
    // The whole Identity is replaced at once, so fields from different refreshes never mix.
    state.identity = std::move(identity);
}

void refresh_mode(AppState& state) {
    const Answer mode = read_request(state, CMD_MODE);
    if (!mode) {
        log_owned(state, fmt::format("mode: {}", mode.error()));
    } else if (mode->empty()) {
        log_line(state, "mode: short reply");
    } else {
        // Any non-zero first byte means WiFi mode, and later bytes are ignored.
        state.wifi_mode = (*mode)[0] != 0;
    }
}

void refresh_credentials(AppState& state) {
    const Answer credentials = read_request(state, CMD_GET_CREDENTIALS);
    if (!credentials) {
        log_owned(state, fmt::format("credentials: {}", credentials.error()));
    } else if (credentials->size() < CREDENTIALS_BYTES) {
        log_line(state, "credentials: short reply");
    } else {
        state.credentials = parse_credentials(*credentials);
    }
}

void refresh_passkey(AppState& state) {
    // The passkey is reset before the checks, so a WiFi link, old firmware or a failed read never
    // leaves a stale passkey. fw_passkey_ok is also false when there is no identity.
    state.passkey.reset();
    // Over the access point the unit never tells its passkey.
    if (state.link_is_wifi || !state.fw_passkey_ok()) return;
    const Answer passkey = read_request(state, CMD_GET_PASSKEY);
    if (!passkey) {
        log_owned(state, fmt::format("passkey: {}", passkey.error()));
    } else if (passkey->size() < 4) {
        log_line(state, "passkey: short reply");
    } else {
        state.passkey = le_u32(*passkey);
    }
}

}  // namespace

std::string_view status_text(std::uint8_t status) {
    switch (status) {
        case 1: return "not supported on this transport";  // ERR_NOT_SUPPORTED
        case 2: return "invalid channel";                  // ERR_INVALID_CHANNEL_ID
        case 6: return "invalid flags";                    // ERR_INVALID_FLAGS
        case 7: return "failed";                           // ERR_FAILED
        case 8: return "device not connected";             // ERR_DEVICE_NOT_CONNECTED
        case 9: return "timeout";                          // ERR_TIMEOUT
        case 10: return "invalid message";                 // ERR_INVALID_MSG
        case 14: return "device in use";                   // ERR_DEVICE_IN_USE
        default: return {};
    }
}

std::string request_failure_text(const RequestError& error) {
    switch (error.kind) {
        case RequestError::Kind::Link: return fmt::format("link: {}", error.text);
        case RequestError::Kind::NoAnswer: return "no answer";
        case RequestError::Kind::Status: {
            const std::string_view text = status_text(error.status);
            if (!text.empty()) return fmt::format("device refused: {}", text);
            // A status without a text still gets a line, as its hex value. For example, 3 gives
            // "device refused: status 0x03".
            return fmt::format("device refused: status 0x{:02X}", error.status);
        }
        case RequestError::Kind::Closed: return "cancelled";
    }
    // This line is reached only when kind holds a value outside the enumerators.
    return "cancelled";
}

std::expected<std::vector<std::uint8_t>, std::string> device_request(AppState& state, std::uint8_t command,
                                                                     std::span<const std::uint8_t> payload,
                                                                     std::uint32_t timeout_ms) {
    if (!state.link) return std::unexpected(std::string("not connected"));
    auto reply = state.link->call(CONFIG_CHANNEL, command, payload, timeout_ms);
    // The RequestError is turned into text here, so callers deal only with strings.
    if (!reply) return std::unexpected(request_failure_text(reply.error()));
    return std::move(*reply);
}

void refresh(AppState& state) {
    refresh_identity(state);
    refresh_mode(state);
    refresh_credentials(state);
    refresh_passkey(state);
}

void disconnect(AppState& state) {
    // had_link is read before the reset, so "disconnected" is logged only when a link was really
    // dropped. A second call logs nothing.
    const bool had_link = state.link != nullptr;
    state.link.reset();  // closes the port or socket
    if (had_link) log_line(state, "disconnected");
    // link_name, link_is_wifi and wifi_mode are kept; only the values read from the unit are
    // forgotten.
    state.identity.reset();
    state.credentials.reset();
    state.passkey.reset();
}

}  // namespace zorvik::config
