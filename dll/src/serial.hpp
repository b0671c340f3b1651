#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport.hpp"

namespace zorvik {

// ---- The serial-port facility: one open port of the platform (termios / Win32 comm API) ----

enum class Parity { None, Odd, Even };
enum class StopBits { One, Two };
enum class FlowControl { None, Software, Hardware };

struct SerialSettings {
    std::uint32_t baud_rate = 921600;
    std::uint8_t data_bits = 8;  // 5 to 8
    Parity parity = Parity::None;
    StopBits stop_bits = StopBits::One;
    FlowControl flow_control = FlowControl::None;
    std::chrono::milliseconds timeout{50};
};

// A failed port operation. `TimedOut` is the facility's own "nothing came in time" (and on
// Windows any of the time-out error codes); `text` is the final wording ("... (os error N)").
struct SerialError {
    enum class Kind { TimedOut, Other };
    Kind kind = Kind::Other;
    std::string text;
};

// An open port; destroying it closes the port. Operations that wait use the current time-out.
class SerialPort {
public:
    virtual ~SerialPort() = default;

    // Throws away whatever the port has received and not yet been read.
    virtual std::expected<void, SerialError> discard_input() = 0;
    // How many received bytes wait to be read.
    virtual std::expected<std::uint32_t, SerialError> bytes_waiting() = 0;
    // The time-out of later reads and writes.
    virtual std::expected<void, SerialError> set_timeout(std::chrono::milliseconds timeout) = 0;
    // Reads 1 to buf.size() bytes; nothing within the time-out is a `TimedOut` error (whose
    // text may be empty).
    virtual std::expected<std::size_t, SerialError> read(std::span<std::uint8_t> buf) = 0;
    // Writes 1 to bytes.size() bytes; none within the time-out is a `TimedOut` error.
    virtual std::expected<std::size_t, SerialError> write_some(std::span<const std::uint8_t> bytes) = 0;
    // Waits until the output has been sent.
    virtual std::expected<void, SerialError> flush() = 0;
};

// Opens a port by name: "COM7" or "\\.\COM7" on Windows, a device path on POSIX. Modem-control
// lines stay as the system sets them. Defined once per platform.
std::expected<std::unique_ptr<SerialPort>, SerialError> open_serial_port(std::string_view name,
                                                                         const SerialSettings& settings);

// The facility's own time-out error ("... (os error N)"). Defined once per platform.
SerialError serial_timeout_error();

// ---- The serial device link ----

inline constexpr std::size_t SERIAL_READ_MAX = 1024;
static_assert(SERIAL_READ_MAX <= READ_MAX_BYTES);

// The device link over a serial port. A read with time-out 0 only looks at what is waiting
// and never waits; any other read waits 1 to 50 ms. A port time-out is an empty read.
class SerialLink final : public Transport {
public:
    explicit SerialLink(std::unique_ptr<SerialPort> port) : port_(std::move(port)) {}

    // Waits 1 to 50 ms for room; once the last byte handed over is written, flushes the port.
    std::expected<std::size_t, LinkError> write_some(std::span<const std::uint8_t> bytes,
                                                     std::uint32_t timeout_ms) override;
    LinkError send_timed_out() const override;
    std::expected<std::vector<std::uint8_t>, LinkError> read(std::uint32_t timeout_ms) override;

private:
    std::unique_ptr<SerialPort> port_;
};

// Opens the interface's port at 921600 8N1 without flow control and drops what arrived
// before, so that stale bytes are not decoded. The error text is the facility's.
std::expected<std::unique_ptr<SerialLink>, LinkError> open_serial(std::string_view port_name);

}  // namespace zorvik
