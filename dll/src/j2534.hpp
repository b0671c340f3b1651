/*
 * Declares the numeric codes the exports return and accept, and the plain structures they read and
 * write; nothing here has behaviour of its own. Status values are signed 32-bit, and every other
 * id or flag is an unsigned 32-bit value. The static_asserts at the end make any layout drift a
 * compile error, checked separately for 32-bit and 64-bit pointers.
 */
#pragma once

// The J2534-1 04.04 boundary: status codes, protocol, IOCTL and filter ids, and the
// structures applications pass in. Every J2534 "unsigned long" is 32 bits on every target.

#include <cstddef>
#include <cstdint>

namespace zorvik {

using Status = std::int32_t;

// Consecutive codes 0x00 through 0x1A handed back to applications, so none of these values may
// change.
inline constexpr Status STATUS_NOERROR = 0x00;
inline constexpr Status ERR_NOT_SUPPORTED = 0x01;
inline constexpr Status ERR_INVALID_CHANNEL_ID = 0x02;
inline constexpr Status ERR_INVALID_PROTOCOL_ID = 0x03;
inline constexpr Status ERR_NULL_PARAMETER = 0x04;
inline constexpr Status ERR_INVALID_IOCTL_VALUE = 0x05;
inline constexpr Status ERR_INVALID_FLAGS = 0x06;
inline constexpr Status ERR_FAILED = 0x07;
inline constexpr Status ERR_DEVICE_NOT_CONNECTED = 0x08;
inline constexpr Status ERR_TIMEOUT = 0x09;
inline constexpr Status ERR_INVALID_MSG = 0x0A;
inline constexpr Status ERR_INVALID_TIME_INTERVAL = 0x0B;
inline constexpr Status ERR_EXCEEDED_LIMIT = 0x0C;
inline constexpr Status ERR_INVALID_MSG_ID = 0x0D;
inline constexpr Status ERR_DEVICE_IN_USE = 0x0E;
inline constexpr Status ERR_INVALID_IOCTL_ID = 0x0F;
inline constexpr Status ERR_BUFFER_EMPTY = 0x10;
inline constexpr Status ERR_BUFFER_FULL = 0x11;
inline constexpr Status ERR_BUFFER_OVERFLOW = 0x12;
inline constexpr Status ERR_PIN_INVALID = 0x13;
inline constexpr Status ERR_CHANNEL_IN_USE = 0x14;
inline constexpr Status ERR_MSG_PROTOCOL_ID = 0x15;
inline constexpr Status ERR_INVALID_FILTER_ID = 0x16;
inline constexpr Status ERR_NO_FLOW_CONTROL = 0x17;
inline constexpr Status ERR_NOT_UNIQUE = 0x18;
inline constexpr Status ERR_INVALID_BAUDRATE = 0x19;
inline constexpr Status ERR_INVALID_DEVICE_ID = 0x1A;

// Protocols the interface connects.
inline constexpr std::uint32_t ISO9141 = 3;
inline constexpr std::uint32_t ISO14230 = 4;
inline constexpr std::uint32_t CAN = 5;
inline constexpr std::uint32_t ISO15765 = 6;
inline constexpr std::uint32_t TP2_0 = 0x800E;

// IOCTL ids.
inline constexpr std::uint32_t GET_CONFIG = 0x01;
inline constexpr std::uint32_t SET_CONFIG = 0x02;
inline constexpr std::uint32_t READ_VBATT = 0x03;
inline constexpr std::uint32_t FIVE_BAUD_INIT = 0x04;
inline constexpr std::uint32_t FAST_INIT = 0x05;
// 0x06 has no name here, so an IOCTL id of 6 matches none of these constants.
inline constexpr std::uint32_t CLEAR_TX_BUFFER = 0x07;
inline constexpr std::uint32_t CLEAR_RX_BUFFER = 0x08;
inline constexpr std::uint32_t CLEAR_PERIODIC_MSGS = 0x09;
inline constexpr std::uint32_t CLEAR_MSG_FILTERS = 0x0A;
inline constexpr std::uint32_t CLEAR_FUNCT_MSG_LOOKUP_TABLE = 0x0B;
inline constexpr std::uint32_t ADD_TO_FUNCT_MSG_LOOKUP_TABLE = 0x0C;
inline constexpr std::uint32_t DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE = 0x0D;
inline constexpr std::uint32_t READ_PROG_VOLTAGE = 0x0E;
inline constexpr std::uint32_t READ_BUS_FAULT = 0x8F00;  // vendor

// Filter types.
inline constexpr std::uint32_t PASS_FILTER = 1;
inline constexpr std::uint32_t BLOCK_FILTER = 2;
inline constexpr std::uint32_t FLOW_CONTROL_FILTER = 3;

// RxStatus: the copy of a message this channel sent (CAN_29BIT_ID below is a bit of it too).
inline constexpr std::uint32_t TX_MSG_TYPE = 0x01;

// Connect flags and TxFlags.
inline constexpr std::uint32_t CAN_29BIT_ID = 0x100;
// Single-bit flags, combined by OR in connect flags and TxFlags.
inline constexpr std::uint32_t CAN_ID_BOTH = 0x800;
inline constexpr std::uint32_t ISO15765_FRAME_PAD = 0x40;

// Configuration parameters (GET_CONFIG / SET_CONFIG).
inline constexpr std::uint32_t DATA_RATE = 0x01;
// Only these two parameters are named; 0x02 has no name here.
inline constexpr std::uint32_t LOOPBACK = 0x03;

// Bytes in Data. With the 24-byte header this gives the asserted total of 4152.
inline constexpr std::size_t PASSTHRU_DATA_SIZE = 4128;

struct PASSTHRU_MSG {
    std::uint32_t ProtocolID;
    std::uint32_t RxStatus;
    std::uint32_t TxFlags;
    std::uint32_t Timestamp;
    // Number of bytes of Data in use, out of PASSTHRU_DATA_SIZE.
    std::uint32_t DataSize;
    std::uint32_t ExtraDataIndex;
    std::uint8_t Data[PASSTHRU_DATA_SIZE];
};

struct SCONFIG {
    std::uint32_t Parameter;
    std::uint32_t Value;
};

// Points to NumOfParams entries held by the caller. On 64-bit, four padding bytes follow the
// count.
struct SCONFIG_LIST {
    std::uint32_t NumOfParams;
    SCONFIG* ConfigPtr;
};

// Same shape as SCONFIG_LIST: a count followed by a pointer to the caller's bytes.
struct SBYTE_ARRAY {
    std::uint32_t NumOfBytes;
    std::uint8_t* BytePtr;
};

// The layouts applications are compiled against, for both pointer widths.
static_assert(sizeof(PASSTHRU_MSG) == 4152);
// Consecutive 4-byte offsets prove there is no padding between fields. Because 4128 is a multiple
// of 4, there is no tail padding either.
static_assert(offsetof(PASSTHRU_MSG, ProtocolID) == 0);
static_assert(offsetof(PASSTHRU_MSG, RxStatus) == 4);
static_assert(offsetof(PASSTHRU_MSG, TxFlags) == 8);
static_assert(offsetof(PASSTHRU_MSG, Timestamp) == 12);
static_assert(offsetof(PASSTHRU_MSG, DataSize) == 16);
static_assert(offsetof(PASSTHRU_MSG, ExtraDataIndex) == 20);
static_assert(offsetof(PASSTHRU_MSG, Data) == 24);
static_assert(sizeof(SCONFIG) == 8 && offsetof(SCONFIG, Value) == 4);
static_assert(offsetof(SCONFIG_LIST, NumOfParams) == 0 && offsetof(SBYTE_ARRAY, NumOfBytes) == 0);
// Only 4-byte and 8-byte pointers are built. Each of the two asserts below binds one width and
// holds trivially on the other.
static_assert(sizeof(void*) == 8 || sizeof(void*) == 4);
// With 8-byte alignment the pointer starts at 8 after the 4-byte count, giving a size of 16.
static_assert(sizeof(void*) != 8 ||
              (offsetof(SCONFIG_LIST, ConfigPtr) == 8 && sizeof(SCONFIG_LIST) == 16 &&
               offsetof(SBYTE_ARRAY, BytePtr) == 8 && sizeof(SBYTE_ARRAY) == 16));
// With 4-byte pointers the pointer follows the count directly at offset 4, giving a size of 8.
static_assert(sizeof(void*) != 4 ||
              (offsetof(SCONFIG_LIST, ConfigPtr) == 4 && sizeof(SCONFIG_LIST) == 8 &&
               offsetof(SBYTE_ARRAY, BytePtr) == 4 && sizeof(SBYTE_ARRAY) == 8));

}  // namespace zorvik
