// zorvik_j2534.dll as a Windows J2534 application uses it: LoadLibraryW, GetProcAddress, then a
// session against the simulated unit over TCP (ZORVIK_TEST_SIM_TCP) and over a COM port
// (ZORVIK_TEST_SIM_COM_PORT). The simulator is shared with other programs, so each session
// opens its own target by name and closes it again. Skipped when the variables are unset.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include <fmt/format.h>

#include "j2534_api.hpp"
#include "os_error.hpp"
#include "wide.hpp"

namespace zorvik {
namespace {

using test::J2534Api;
using u32 = std::uint32_t;

// Winsock's "connection refused" and Win32's "file not found", as the library words them.
constexpr int WSAECONNREFUSED_CODE = 10061;
constexpr int ERROR_FILE_NOT_FOUND_CODE = 2;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The first 79 bytes: all that PassThruGetLastError hands out.
std::string read_back(const std::string& text) { return text.substr(0, 79); }

class J2534Client : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dll = env("ZORVIK_TEST_DLL");
        if (dll.empty()) GTEST_SKIP() << "ZORVIK_TEST_DLL is not set";
        api_ = test::load_j2534(dll);
        ASSERT_NE(api_, nullptr);
    }

    const J2534Api& api() const { return *api_; }
    std::string last_error() const { return api_->last_error(); }

    // Opens the unit, connects two channels, refuses a protocol, disconnects one channel and
    // closes the device with the other still connected.
    void run_session(const std::string& target, bool tcp) {
        u32 device = 0;
        ASSERT_EQ(api().PassThruOpen(const_cast<char*>(target.c_str()), &device), STATUS_NOERROR) << last_error();
        const std::string note = last_error();
        if (tcp) {
            // The WiFi tuning's notes depend on the PC (under Wine: no power scheme, no WLAN).
            std::printf("open %s: \"%s\"\n", target.c_str(), note.c_str());
            EXPECT_TRUE(note.empty() || note.starts_with("wireless power policy") || note.starts_with("WiFi tuning"))
                << note;
        } else {
            EXPECT_EQ(note, "");
        }

        u32 can = 0;
        ASSERT_EQ(api().PassThruConnect(device, CAN, 0, 500000, &can), STATUS_NOERROR) << last_error();
        EXPECT_EQ(can, device + 1);
        u32 iso = 0;
        ASSERT_EQ(api().PassThruConnect(device, ISO15765, 0, 500000, &iso), STATUS_NOERROR) << last_error();
        EXPECT_EQ(iso, device + 2);

        u32 refused = 0xDEADBEEF;
        EXPECT_EQ(api().PassThruConnect(device, 1, 0, 500000, &refused), ERR_INVALID_PROTOCOL_ID);
        EXPECT_EQ(last_error(), "protocol 1 is not supported");
        EXPECT_EQ(refused, 0xDEADBEEFu);
        EXPECT_EQ(api().PassThruConnect(device, CAN, 0, 0, &refused), ERR_INVALID_BAUDRATE);
        EXPECT_EQ(last_error(), "device returned status 0x19");

        char firmware[80] = {}, dll[80] = {}, api_version[80] = {};
        ASSERT_EQ(api().PassThruReadVersion(device, firmware, dll, api_version), STATUS_NOERROR) << last_error();
        EXPECT_STREQ(firmware, "ESP 1.0.4 / STM 2.0.10");
        EXPECT_STREQ(dll, "1.0.6");
        EXPECT_STREQ(api_version, "04.04");
        u32 millivolts = 0;
        ASSERT_EQ(api().PassThruIoctl(device, READ_VBATT, nullptr, &millivolts), STATUS_NOERROR) << last_error();
        EXPECT_EQ(millivolts, 12600u);

        exchange_messages(iso);

        EXPECT_EQ(api().PassThruDisconnect(can), STATUS_NOERROR);
        EXPECT_EQ(last_error(), "message 0 is protocol 5 on a protocol 6 channel");  // success leaves the text
        EXPECT_EQ(api().PassThruDisconnect(can), ERR_INVALID_CHANNEL_ID);
        EXPECT_EQ(last_error(), "unknown channel handle");

        EXPECT_EQ(api().PassThruClose(device), STATUS_NOERROR);
        EXPECT_EQ(api().PassThruDisconnect(iso), ERR_INVALID_CHANNEL_ID);
        EXPECT_EQ(api().PassThruClose(device), ERR_INVALID_DEVICE_ID);
        EXPECT_EQ(last_error(), "unknown device handle");
        EXPECT_EQ(api().PassThruGetLastError(nullptr), ERR_NULL_PARAMETER);
        EXPECT_EQ(last_error(), "unknown device handle");
    }

    // A flow-control filter, the data rate through the 64-bit SCONFIG_LIST layout, the VIN asked
    // for and read back, and a message of the wrong protocol refused.
    void exchange_messages(u32 iso) {
        auto message = [](u32 protocol, std::initializer_list<std::uint8_t> bytes) {
            PASSTHRU_MSG m;
            std::memset(&m, 0, sizeof m);
            m.ProtocolID = protocol;
            m.DataSize = static_cast<u32>(bytes.size());
            std::copy(bytes.begin(), bytes.end(), m.Data);
            return m;
        };
        PASSTHRU_MSG mask = message(ISO15765, {0xFF, 0xFF, 0xFF, 0xFF});
        PASSTHRU_MSG pattern = message(ISO15765, {0x00, 0x00, 0x07, 0xE8});
        PASSTHRU_MSG flow = message(ISO15765, {0x00, 0x00, 0x07, 0xE0});
        u32 filter = 0;
        ASSERT_EQ(api().PassThruStartMsgFilter(iso, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter),
                  STATUS_NOERROR)
            << last_error();
        EXPECT_GE(filter, 1u);

        SCONFIG rate{DATA_RATE, 0};
        SCONFIG_LIST list{1, &rate};
        ASSERT_EQ(api().PassThruIoctl(iso, GET_CONFIG, &list, nullptr), STATUS_NOERROR) << last_error();
        EXPECT_EQ(rate.Value, 500000u);

        PASSTHRU_MSG request = message(ISO15765, {0x00, 0x00, 0x07, 0xDF, 0x09, 0x02});
        u32 n = 1;
        ASSERT_EQ(api().PassThruWriteMsgs(iso, &request, &n, 1000), STATUS_NOERROR) << last_error();
        EXPECT_EQ(n, 1u);
        PASSTHRU_MSG rx[4] = {};
        n = 4;
        ASSERT_EQ(api().PassThruReadMsgs(iso, rx, &n, 1000), STATUS_NOERROR) << last_error();
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(rx[0].ProtocolID, ISO15765);
        EXPECT_EQ(rx[0].DataSize, 24u);
        EXPECT_EQ(rx[0].ExtraDataIndex, 24u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(rx[0].Data + 7), 17), "1ZVBP8AM5E5123456");

        EXPECT_EQ(api().PassThruStopMsgFilter(iso, filter), STATUS_NOERROR) << last_error();
        PASSTHRU_MSG wrong = message(CAN, {0x00, 0x00, 0x07, 0xDF, 0x01, 0x00});
        n = 1;
        EXPECT_EQ(api().PassThruWriteMsgs(iso, &wrong, &n, 1000), ERR_MSG_PROTOCOL_ID);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(last_error(), "message 0 is protocol 5 on a protocol 6 channel");
    }

private:
    const J2534Api* api_ = nullptr;
};

TEST_F(J2534Client, SessionOverTcp) {
    const std::string target = env("ZORVIK_TEST_SIM_TCP");
    if (target.empty()) GTEST_SKIP() << "ZORVIK_TEST_SIM_TCP is not set";
    run_session(target, true);
}

TEST_F(J2534Client, SessionOverComPort) {
    const std::string port = env("ZORVIK_TEST_SIM_COM_PORT");
    if (port.empty()) GTEST_SKIP() << "ZORVIK_TEST_SIM_COM_PORT is not set";
    u32 channel = 0;
    api().PassThruConnect(0xFFFFFF00u, CAN, 0, 500000, &channel);  // a text the open must clear
    ASSERT_EQ(last_error(), "unknown device handle");
    run_session(port, false);
}

// A port nothing listens on: bound once, then given back.
std::uint16_t closed_port() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    std::uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    closesocket(s);
    return port;
}

TEST_F(J2534Client, LinksThatCannotBeOpened) {
    const std::uint16_t port = closed_port();
    ASSERT_NE(port, 0);
    const std::string address = fmt::format("127.0.0.1:{}", port);
    u32 device = 0xDEADBEEF;
    EXPECT_EQ(api().PassThruOpen(const_cast<char*>(address.c_str()), &device), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(last_error(), read_back(fmt::format("{} could not be reached ({}): this PC must be joined to the "
                                                  "device's WiFi access point",
                                                  address, os_error_text(WSAECONNREFUSED_CODE))));

    EXPECT_EQ(api().PassThruOpen(const_cast<char*>("COM99"), &device), ERR_DEVICE_IN_USE);
    EXPECT_EQ(last_error(),
              read_back(fmt::format("COM99 could not be opened: {}", os_error_text(ERROR_FILE_NOT_FOUND_CODE))));

    EXPECT_EQ(api().PassThruOpen(const_cast<char*>("my-laptop"), &device), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(last_error(), read_back("my-laptop: hostnames are not resolved; use an IP address[:port], COMn or wifi"));
    EXPECT_EQ(api().PassThruOpen(const_cast<char*>("my-laptop"), nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(last_error(), "pDeviceID is null");
    EXPECT_EQ(device, 0xDEADBEEFu);
}

// On a Windows whose messages are in another language the system's part of a failure text is
// still US English: the texts are English, and the host reads only 79 bytes of them, where a
// translation's UTF-8 could be cut inside a character. The win64 tests run this once more
// with Wine's messages in German; where the default messages are US English it has nothing
// to show.
TEST_F(J2534Client, SystemMessagesInUsEnglishWhateverTheUsersLanguage) {
    auto message = [](DWORD language) {
        wchar_t buf[512];
        DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 ERROR_FILE_NOT_FOUND_CODE, language, buf, 512, nullptr);
        while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
        return narrow(std::wstring_view(buf, n));
    };
    const std::string english = message(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_FALSE(english.empty());
    if (message(0) == english) GTEST_SKIP() << "this system's default messages are US English";
    u32 device = 0;
    EXPECT_EQ(api().PassThruOpen(const_cast<char*>("COM99"), &device), ERR_DEVICE_IN_USE);
    EXPECT_EQ(last_error(), read_back(fmt::format("COM99 could not be opened: {} (os error {})", english,
                                                  ERROR_FILE_NOT_FOUND_CODE)));
}

}  // namespace
}  // namespace zorvik
