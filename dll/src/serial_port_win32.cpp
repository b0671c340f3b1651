// The serial-port facility on the Win32 comm API (synchronous handle I/O).

#include <windows.h>

#include <algorithm>
#include <string>

#include "os_error.hpp"
#include "serial.hpp"
#include "timeout_codes.hpp"
#include "wide.hpp"

namespace zorvik {
namespace {

SerialError os_failure(DWORD code) {
    const auto kind = is_windows_timeout_code(code) ? SerialError::Kind::TimedOut : SerialError::Kind::Other;
    return SerialError{kind, os_error_text(static_cast<int>(code))};
}
SerialError last_failure() { return os_failure(GetLastError()); }
SerialError timed_out() { return SerialError{SerialError::Kind::TimedOut, os_error_text(ERROR_TIMEOUT)}; }

// "COM7" becomes "\\.\COM7": COM10 and above open only through the device namespace.
std::wstring device_path(std::string_view name) {
    constexpr std::string_view prefix = "\\\\.\\";
    if (name.starts_with(prefix)) return widen(name);
    return widen(std::string(prefix) + std::string(name));
}

class Win32SerialPort final : public SerialPort {
public:
    explicit Win32SerialPort(HANDLE h) : h_(h) {}
    ~Win32SerialPort() override { CloseHandle(h_); }
    Win32SerialPort(const Win32SerialPort&) = delete;
    Win32SerialPort& operator=(const Win32SerialPort&) = delete;

    std::expected<void, SerialError> discard_input() override {
        if (!PurgeComm(h_, PURGE_RXABORT | PURGE_RXCLEAR)) return std::unexpected(last_failure());
        return {};
    }

    std::expected<std::uint32_t, SerialError> bytes_waiting() override {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(h_, &errors, &status)) return std::unexpected(last_failure());
        return static_cast<std::uint32_t>(status.cbInQue);
    }

    // Reads return at once with what is waiting, else wait up to the time-out for the first
    // byte; a write may take the whole time-out.
    std::expected<void, SerialError> set_timeout(std::chrono::milliseconds timeout) override {
        const auto ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 1, MAXDWORD - 1));
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = ms;
        t.WriteTotalTimeoutMultiplier = 0;
        t.WriteTotalTimeoutConstant = ms;
        if (!SetCommTimeouts(h_, &t)) return std::unexpected(last_failure());
        return {};
    }

    std::expected<std::size_t, SerialError> read(std::span<std::uint8_t> buf) override {
        DWORD got = 0;
        const auto want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), MAXDWORD));
        if (!ReadFile(h_, buf.data(), want, &got, nullptr)) return std::unexpected(last_failure());
        // Most reads of an idle link come back empty, and the link never shows their text.
        if (got == 0) return std::unexpected(SerialError{SerialError::Kind::TimedOut, {}});
        return static_cast<std::size_t>(got);
    }

    std::expected<std::size_t, SerialError> write_some(std::span<const std::uint8_t> bytes) override {
        DWORD put = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
        if (!WriteFile(h_, bytes.data(), chunk, &put, nullptr)) return std::unexpected(last_failure());
        if (put == 0) return std::unexpected(timed_out());
        return static_cast<std::size_t>(put);
    }

    std::expected<void, SerialError> flush() override {
        if (!FlushFileBuffers(h_)) return std::unexpected(last_failure());
        return {};
    }

private:
    HANDLE h_;
};

std::expected<void, SerialError> configure(HANDLE h, const SerialSettings& s) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) return std::unexpected(last_failure());
    if (s.data_bits < 5 || s.data_bits > 8) return std::unexpected(os_failure(ERROR_INVALID_PARAMETER));
    dcb.BaudRate = s.baud_rate;
    dcb.ByteSize = s.data_bits;
    dcb.Parity = s.parity == Parity::None ? NOPARITY : s.parity == Parity::Odd ? ODDPARITY : EVENPARITY;
    dcb.StopBits = s.stop_bits == StopBits::Two ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = s.parity != Parity::None;
    dcb.fOutxCtsFlow = s.flow_control == FlowControl::Hardware;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = dcb.fInX = s.flow_control == FlowControl::Software;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;  // a line error must not stall every later read
    // The modem lines keep the driver's setting unless it would make them flow control.
    if (s.flow_control == FlowControl::Hardware) {
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    } else if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_TOGGLE) {
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
    }
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) dcb.fDtrControl = DTR_CONTROL_ENABLE;
    if (!SetCommState(h, &dcb)) return std::unexpected(last_failure());
    return {};
}

}  // namespace

SerialError serial_timeout_error() { return timed_out(); }

std::expected<std::unique_ptr<SerialPort>, SerialError> open_serial_port(std::string_view name,
                                                                         const SerialSettings& settings) {
    const std::wstring path = device_path(name);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_failure());
    auto port = std::make_unique<Win32SerialPort>(h);  // closes the handle on every way out
    if (auto c = configure(h, settings); !c) return std::unexpected(c.error());
    if (auto t = port->set_timeout(settings.timeout); !t) return std::unexpected(t.error());
    return port;
}

}  // namespace zorvik
