#pragma once

// Everything the simulated unit remembers: identity, settings, device channels with their
// filters, periodic messages and parameters, and the behaviour of the virtual vehicle.
// SimCore::state() hands out a copy; SimCore::update() lets a test change it in place.

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "wire.hpp"

namespace zorvik::sim {

inline constexpr std::string_view DEFAULT_BLE_NAME = "ZORVIK VANTREL";

enum class Mode : std::uint8_t { Usb, Wifi };

struct Identity {
    std::string serial = "ZV24A00123";  // sent NUL padded to 16 bytes
    std::uint8_t hw_rev = 3;
    std::uint32_t esp_fw = 0x010004;    // 1.0.4, packed major << 16 | minor << 8 | patch
    std::uint32_t stm32_fw = 0x02000A;  // 2.0.10
    std::uint32_t protocols = 0x3F;     // CAN, CAN FD, ISO 15765, ISO 9141, ISO 14230, TP2.0
};

struct Filter {
    std::uint32_t type = 0;  // 1 pass, 2 block, 3 flow control
    std::vector<std::uint8_t> mask;
    std::vector<std::uint8_t> pattern;
    std::vector<std::uint8_t> flow_control;
    std::uint32_t tx_flags = 0;
};

struct Periodic {
    std::uint32_t interval_ms = 0;
    std::vector<std::uint8_t> data;  // on CAN-based protocols: 4-byte id, big-endian, then data
};

struct Channel {
    std::uint32_t protocol = 0;
    std::uint32_t flags = 0;
    std::uint32_t baud = 0;
    std::map<std::uint32_t, std::uint32_t> config;  // parameters set; others read as defaults
    std::map<std::uint8_t, Filter> filters;         // by filter id, from 1
    std::map<std::uint8_t, Periodic> periodics;     // by periodic message id, from 1
};

// Where the car has its OBD ECU: one protocol, as on a real car. Its other buses stay silent.
enum class ObdProtocol : std::uint8_t { Iso15765_11bit, Iso15765_29bit, Iso9141, Iso14230 };

// The car behind the channels (see vehicle.hpp for what it answers).
struct Vehicle {
    ObdProtocol obd_protocol = ObdProtocol::Iso15765_11bit;
    std::uint32_t can_baud = 500000;  // its CAN bus: a channel at another rate hears nothing
    // Time from the request on the bus to the answer: an ECU takes a few milliseconds on CAN
    // (the copy of the request comes first), and P2 (25 to 50 ms) on the K-line.
    std::chrono::milliseconds can_response_time{10};
    std::chrono::milliseconds kline_response_time{30};
    std::string vin = "1ZVBP8AM5E5123456";
    std::uint32_t engine_rpm = 800;
    std::uint8_t speed_kmh = 0;
    int coolant_c = 90;
    bool can_echo = false;             // CAN: send every written frame back ...
    std::uint32_t can_echo_offset = 8;  // ... from its id plus this
    std::vector<std::uint8_t> five_baud_reply{0x08, 0x08};  // the ISO 9141 ECU's key bytes
    std::vector<std::uint8_t> kwp_key_bytes{0xEF, 0x8F};   // the ISO 14230 ECU's, in either init
    std::uint8_t ecu_address = 0x10;  // source address of the K-line answers
};

struct UnitState {
    Identity identity;
    std::uint32_t vbatt_mv = 12600;
    Mode mode = Mode::Wifi;
    std::string ble_name{DEFAULT_BLE_NAME};  // set only (CMD_SET_NAME); read it here
    std::uint32_t passkey = FACTORY_PASSKEY;
    bool factory_passkey = true;  // GET_STATUS byte 0 bit 4
    std::string ssid = "ZORVIK-A00123";
    std::string passphrase = "vantrel-7Q4M92XK";
    std::map<std::uint8_t, Channel> channels;  // by device channel byte, 1..8
    Vehicle vehicle;
};

// Draws new passkeys and passphrases. Seeded, so that a run can be repeated.
class SecretSource {
public:
    explicit SecretSource(std::uint32_t seed = 0x5A56) : rng_(seed) {}
    // 0..999999, never the factory passkey.
    std::uint32_t passkey();
    // 16 letters and digits.
    std::string passphrase();

private:
    std::mt19937 rng_;
};

// The 96-byte credentials field: 32-byte network name, 64-byte passphrase, each NUL padded.
std::vector<std::uint8_t> credentials_bytes(const UnitState& unit);

}  // namespace zorvik::sim
