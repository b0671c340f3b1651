#pragma once

// Helpers of the configuration tests that run on every platform: an AppState that never
// touches the real ports, and a unit made of a scripted in-memory link that answers each
// command from a table.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "device.hpp"
#include "frame.hpp"
#include "scripted_transport.hpp"

namespace zorvik::config::test {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// A state whose USB discovery gives `ports` (none by default) and whose connect cannot reach
// a real port or socket.
inline AppState offline_state(std::vector<UsbCandidate> ports = {}) {
    AppState state([ports] { return ports; });
    state.openers.serial = [](const std::string& name) -> LinkOpeners::Opened {
        return std::unexpected(LinkError{"no such port " + name});
    };
    state.openers.tcp = [](const SocketAddress& address) -> LinkOpeners::Opened {
        return std::unexpected(LinkError{"no route to " + address.to_string()});
    };
    return state;
}

inline Bytes u32le(std::uint32_t v) {
    Bytes out;
    put_u32(out, v);
    return out;
}

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A 16-byte version reply: byte 1 the hardware revision, then the three u32 fields.
inline Bytes version_reply(std::uint32_t esp_fw, std::uint32_t stm32_fw = 0x02000A, std::uint32_t protocols = 0x3F,
                           std::uint8_t hw_rev = 3) {
    Bytes out{0, hw_rev, 0, 0};
    for (std::uint32_t v : {esp_fw, stm32_fw, protocols}) {
        const Bytes b = u32le(v);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// The 96-byte credentials field.
inline Bytes credentials_reply(std::string_view ssid, std::string_view passphrase) {
    Bytes out(96, 0);
    std::copy(ssid.begin(), ssid.end(), out.begin());
    std::copy(passphrase.begin(), passphrase.end(), out.begin() + 32);
    return out;
}

// A unit behind a LinkScript. Each command is answered from `answers` (status 0 with the data
// given; a missing entry is answered with status 0 and no data); `silent` commands get no
// answer at all.
class FakeUnit {
public:
    struct Answer {
        std::uint8_t status = 0;
        Bytes data;
    };

    FakeUnit() : script_(std::make_shared<zorvik::test::LinkScript>()) {
        answers[CMD_GET_VERSION] = {0, version_reply(0x010004)};
        answers[CMD_GET_SERIAL] = {0, text_bytes(std::string_view("ZV24A00123\0\0\0\0\0\0", 16))};
        answers[CMD_GET_STATUS] = {0, {0x10, 0, 0, 0}};
        answers[CMD_READ_VBATT] = {0, u32le(12600)};
        answers[CMD_MODE] = {0, {1}};
        answers[CMD_GET_CREDENTIALS] = {0, credentials_reply("ZORVIK-A00123", "vantrel-7Q4M92XK")};
        answers[CMD_GET_PASSKEY] = {0, u32le(482960)};
        // Reads wait like a quiet real link instead of spinning through a time-out.
        script_->wait_on_idle(50);
        script_->answer_requests([this](const Frame& request) -> std::optional<Bytes> {
            if (silent.count(request.command)) return std::nullopt;
            Answer a;
            if (auto it = answers.find(request.command); it != answers.end()) a = it->second;
            return zorvik::test::response_bytes(request.seq, a.status, a.data, request.channel, request.command);
        });
    }

    // Gives the state a link to this unit (as a connect would have, without the ping).
    void attach(AppState& state, bool wifi = false, std::string name = "COM5") {
        state.link = std::make_unique<Device>(script_->transport());
        state.link_is_wifi = wifi;
        state.link_name = std::move(name);
    }

    std::vector<Frame> requests() const { return script_->written_frames(); }
    Bytes commands() const {
        Bytes out;
        for (const Frame& f : requests()) out.push_back(f.command);
        return out;
    }
    // The commands from the request with this index on.
    Bytes commands_from(std::size_t first) const {
        const Bytes all = commands();
        return first < all.size() ? Bytes(all.begin() + static_cast<std::ptrdiff_t>(first), all.end()) : Bytes{};
    }
    zorvik::test::LinkScript& script() { return *script_; }

    std::map<std::uint8_t, Answer> answers;
    std::map<std::uint8_t, bool> silent;

private:
    std::shared_ptr<zorvik::test::LinkScript> script_;
};

// The requests of a refresh over USB from ESP firmware 1.0.4 on, in their order.
inline const Bytes REFRESH_COMMANDS{CMD_GET_VERSION, CMD_GET_SERIAL, CMD_GET_STATUS, CMD_READ_VBATT,
                                    CMD_MODE,        CMD_GET_CREDENTIALS, CMD_GET_PASSKEY};

}  // namespace zorvik::config::test
