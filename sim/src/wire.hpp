#pragma once

// Byte values of the device link as the simulated interface sees them: command bytes,
// event codes, the J2534 status codes it answers with, and the protocol ids of its channels.
// They live in small namespaces of their own (sim::cmd::WRITE, sim::status::TIMEOUT) so that a
// test may also include the library's headers, which name the same bytes CMD_WRITE and so on.

#include <cstddef>
#include <cstdint>

namespace zorvik::sim {

// Which kind of byte stream a link is; the unit behaves differently over TCP (CMD_CONNECT is
// refused in USB mode, the passkey cannot be read).
enum class LinkKind : std::uint8_t { Tcp, Serial };

namespace cmd {
inline constexpr std::uint8_t PING = 0x00;
inline constexpr std::uint8_t GET_VERSION = 0x01;
inline constexpr std::uint8_t GET_SERIAL = 0x02;
inline constexpr std::uint8_t GET_STATUS = 0x04;
inline constexpr std::uint8_t READ_VBATT = 0x06;
inline constexpr std::uint8_t GET_CREDENTIALS = 0x07;
inline constexpr std::uint8_t SET_NAME = 0x08;
inline constexpr std::uint8_t PASSKEY = 0x09;
inline constexpr std::uint8_t FACTORY_RESET = 0x0A;
inline constexpr std::uint8_t MODE = 0x0D;
inline constexpr std::uint8_t NEW_PASSPHRASE = 0x0E;
inline constexpr std::uint8_t GET_PASSKEY = 0x0F;
inline constexpr std::uint8_t CONNECT = 0x10;
inline constexpr std::uint8_t DISCONNECT = 0x11;
inline constexpr std::uint8_t SET_CONFIG = 0x12;
inline constexpr std::uint8_t GET_CONFIG = 0x13;
inline constexpr std::uint8_t CLEAR_TX_BUFFER = 0x14;
inline constexpr std::uint8_t CLEAR_RX_BUFFER = 0x15;
inline constexpr std::uint8_t WRITE = 0x20;
inline constexpr std::uint8_t START_PERIODIC = 0x22;
inline constexpr std::uint8_t STOP_PERIODIC = 0x23;
inline constexpr std::uint8_t CLEAR_PERIODIC = 0x24;
inline constexpr std::uint8_t START_FILTER = 0x30;
inline constexpr std::uint8_t STOP_FILTER = 0x31;
inline constexpr std::uint8_t CLEAR_FILTERS = 0x32;
inline constexpr std::uint8_t FIVE_BAUD_INIT = 0x40;
inline constexpr std::uint8_t FAST_INIT = 0x41;
}  // namespace cmd

namespace evt {
inline constexpr std::uint8_t RX_MESSAGE = 0xE0;     // payload: the message; seq bit 0 = 29-bit id
inline constexpr std::uint8_t LOSS_OR_FAULT = 0xE4;  // payload: kind, two values, flags
inline constexpr std::uint8_t TX_REPORT = 0xE6;      // payload: u16 tag (the WRITE's seq), status, 0
}  // namespace evt

// J2534-1 04.04 status codes, as the unit puts them in a response's status byte.
namespace status {
inline constexpr std::uint8_t NOERROR = 0x00;
inline constexpr std::uint8_t NOT_SUPPORTED = 0x01;
inline constexpr std::uint8_t INVALID_CHANNEL_ID = 0x02;
inline constexpr std::uint8_t INVALID_PROTOCOL_ID = 0x03;
inline constexpr std::uint8_t NULL_PARAMETER = 0x04;
inline constexpr std::uint8_t INVALID_IOCTL_VALUE = 0x05;
inline constexpr std::uint8_t INVALID_FLAGS = 0x06;
inline constexpr std::uint8_t FAILED = 0x07;
inline constexpr std::uint8_t DEVICE_NOT_CONNECTED = 0x08;
inline constexpr std::uint8_t TIMEOUT = 0x09;
inline constexpr std::uint8_t INVALID_MSG = 0x0A;
inline constexpr std::uint8_t INVALID_TIME_INTERVAL = 0x0B;
inline constexpr std::uint8_t EXCEEDED_LIMIT = 0x0C;
inline constexpr std::uint8_t INVALID_MSG_ID = 0x0D;
inline constexpr std::uint8_t DEVICE_IN_USE = 0x0E;
inline constexpr std::uint8_t INVALID_IOCTL_ID = 0x0F;
inline constexpr std::uint8_t BUFFER_EMPTY = 0x10;
inline constexpr std::uint8_t BUFFER_FULL = 0x11;
inline constexpr std::uint8_t BUFFER_OVERFLOW = 0x12;
inline constexpr std::uint8_t PIN_INVALID = 0x13;
inline constexpr std::uint8_t CHANNEL_IN_USE = 0x14;
inline constexpr std::uint8_t MSG_PROTOCOL_ID = 0x15;
inline constexpr std::uint8_t INVALID_FILTER_ID = 0x16;
inline constexpr std::uint8_t NO_FLOW_CONTROL = 0x17;
inline constexpr std::uint8_t NOT_UNIQUE = 0x18;
inline constexpr std::uint8_t INVALID_BAUDRATE = 0x19;
inline constexpr std::uint8_t INVALID_DEVICE_ID = 0x1A;
}  // namespace status

namespace protocol {
inline constexpr std::uint32_t ISO9141 = 3;
inline constexpr std::uint32_t ISO14230 = 4;
inline constexpr std::uint32_t CAN = 5;
inline constexpr std::uint32_t ISO15765 = 6;
inline constexpr std::uint32_t TP20 = 0x800E;
}  // namespace protocol

// Connect flags and TxFlags bits the unit looks at.
inline constexpr std::uint32_t CAN_29BIT_ID = 0x100;
inline constexpr std::uint32_t ISO9141_NO_CHECKSUM = 0x200;
inline constexpr std::uint32_t CAN_ID_BOTH = 0x800;
inline constexpr std::uint32_t ISO9141_K_LINE_ONLY = 0x1000;

// J2534 configuration parameters with a meaning in the simulator.
inline constexpr std::uint32_t PARAM_DATA_RATE = 0x01;
inline constexpr std::uint32_t PARAM_LOOPBACK = 0x03;

inline constexpr std::uint8_t MAX_CHANNELS = 8;
inline constexpr std::size_t MAX_FILTERS = 10;    // per channel
inline constexpr std::size_t MAX_PERIODICS = 10;  // per channel
inline constexpr std::uint32_t FACTORY_PASSKEY = 482960;

}  // namespace zorvik::sim
