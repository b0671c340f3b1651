// SerialLink: the device link's rules on top of the platform's serial-port facility.

#include "serial.hpp"

#include <algorithm>

#include "text.hpp"

namespace zorvik {
namespace {

constexpr std::chrono::milliseconds OPEN_TIMEOUT{50};
// A write waits for room in slices, like a read, so that its caller can give up in time.
constexpr std::uint32_t WRITE_TIMEOUT_MIN_MS = 1;
constexpr std::uint32_t WRITE_TIMEOUT_MAX_MS = LINK_WAIT_SLICE_MS;
constexpr std::uint32_t READ_TIMEOUT_MIN_MS = 1;
constexpr std::uint32_t READ_TIMEOUT_MAX_MS = 50;

LinkError link_error(const SerialError& e) { return LinkError{e.text}; }

}  // namespace

std::expected<std::unique_ptr<SerialLink>, LinkError> open_serial(std::string_view port_name) {
    SerialSettings settings;
    settings.baud_rate = 921600;
    settings.data_bits = 8;
    settings.parity = Parity::None;
    settings.stop_bits = StopBits::One;
    settings.flow_control = FlowControl::None;
    settings.timeout = OPEN_TIMEOUT;
    auto port = open_serial_port(trim_white(port_name), settings);
    if (!port) return std::unexpected(link_error(port.error()));
    // Whatever the interface sent before we opened the port belongs to no request of ours.
    (void)(*port)->discard_input();
    return std::make_unique<SerialLink>(std::move(*port));
}

std::expected<std::vector<std::uint8_t>, LinkError> SerialLink::read(std::uint32_t timeout_ms) {
    if (timeout_ms == 0) {
        auto waiting = port_->bytes_waiting();
        if (!waiting) return std::unexpected(link_error(waiting.error()));
        if (*waiting == 0) return std::vector<std::uint8_t>{};
        timeout_ms = 1;  // what is waiting still goes through a (short) read
    }
    const std::uint32_t slice = std::clamp(timeout_ms, READ_TIMEOUT_MIN_MS, READ_TIMEOUT_MAX_MS);
    (void)port_->set_timeout(std::chrono::milliseconds(slice));  // the previous time-out will do

    std::vector<std::uint8_t> buf(SERIAL_READ_MAX);
    auto n = port_->read(buf);
    if (!n) {
        if (n.error().kind == SerialError::Kind::TimedOut) return std::vector<std::uint8_t>{};
        return std::unexpected(link_error(n.error()));
    }
    buf.resize(std::min(*n, buf.size()));
    return buf;
}

std::expected<std::size_t, LinkError> SerialLink::write_some(std::span<const std::uint8_t> bytes,
                                                             std::uint32_t timeout_ms) {
    const std::uint32_t slice = std::clamp(timeout_ms, WRITE_TIMEOUT_MIN_MS, WRITE_TIMEOUT_MAX_MS);
    (void)port_->set_timeout(std::chrono::milliseconds(slice));  // the previous time-out will do
    auto n = port_->write_some(bytes);
    if (!n) {
        if (n.error().kind == SerialError::Kind::TimedOut) return 0;
        return std::unexpected(link_error(n.error()));
    }
    if (*n >= bytes.size()) {
        if (auto f = port_->flush(); !f) return std::unexpected(link_error(f.error()));
    }
    return std::min(*n, bytes.size());
}

LinkError SerialLink::send_timed_out() const { return link_error(serial_timeout_error()); }

}  // namespace zorvik
