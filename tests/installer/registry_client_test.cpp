// What a J2534 application does with the installed package: list the pass-thru devices under
// HKLM\SOFTWARE\PassThruSupport.04.04, read each one's Name and FunctionLibrary, load that DLL
// and open the device, with a null name and with the Name. scripts/installer-tests runs it after
// installing the package: once with the simulator named in ZORVIK_J2534_DEVICE, and once without
// it where nothing but loopback can be reached (ZORVIK_TEST_ISOLATED=1).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "j2534_api.hpp"
#include "os_error.hpp"
#include "wide.hpp"

namespace zorvik {
namespace {

using test::J2534Api;
using u32 = std::uint32_t;

constexpr int WSAENETUNREACH_CODE = 10051;
const std::wstring PASSTHRU_KEY = L"SOFTWARE\\PassThruSupport.04.04";

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The first 79 bytes: all that PassThruGetLastError hands out.
std::string read_back(const std::string& text) { return text.substr(0, 79); }

struct Entry {
    std::string key;
    std::string name;
    std::string function_library;
    std::string product_version;
};

std::optional<std::string> read_string(HKEY parent, const std::wstring& subkey, const wchar_t* value) {
    DWORD bytes = 0;
    if (RegGetValueW(parent, subkey.c_str(), value, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(parent, subkey.c_str(), value, RRF_RT_REG_SZ, nullptr, text.data(), &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    text.resize(bytes / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return narrow(text);
}

// Every device listed, as an application's device list shows them; entries without a Name or a
// FunctionLibrary are left out, as applications leave them out.
std::vector<Entry> list_devices() {
    std::vector<Entry> entries;
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, PASSTHRU_KEY.c_str(), 0, KEY_READ, &root) != ERROR_SUCCESS) return entries;
    for (DWORD i = 0;; ++i) {
        wchar_t subkey[256];
        DWORD length = 256;
        if (RegEnumKeyExW(root, i, subkey, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        auto name = read_string(root, subkey, L"Name");
        auto library = read_string(root, subkey, L"FunctionLibrary");
        if (!name || !library) continue;
        entries.push_back({narrow(subkey), *name, *library, read_string(root, subkey, L"ProductVersion").value_or("")});
    }
    RegCloseKey(root);
    return entries;
}

struct Ours {
    const char* name;
    const char* file;  // the file name FunctionLibrary ends with
    bool wifi;
};
constexpr Ours OURS[] = {
    {"ZORVIK VANTREL", "\\zorvik_j2534.dll", false},
    {"ZORVIK VANTREL WIFI", "\\zorvik_j2534_wifi.dll", true},
};

class InstalledDevices : public ::testing::Test {
protected:
    void SetUp() override {
        for (const Entry& e : list_devices()) {
            std::printf("listed: \"%s\" -> %s\n", e.name.c_str(), e.function_library.c_str());
            for (const Ours& o : OURS) {
                if (e.name == o.name) found_.push_back({o, e});
            }
        }
        ASSERT_EQ(found_.size(), std::size(OURS)) << "each of our devices listed once";
    }

    const J2534Api* load(const Entry& e) {
        const J2534Api* api = test::load_j2534(e.function_library);
        EXPECT_NE(api, nullptr) << e.function_library;
        return api;
    }

    std::vector<std::pair<Ours, Entry>> found_;
};

TEST_F(InstalledDevices, ListedUnderTheirOwnNameWithTheirOwnDll) {
    for (const auto& [ours, entry] : found_) {
        EXPECT_EQ(entry.key, entry.name);
        EXPECT_TRUE(entry.function_library.ends_with(ours.file)) << entry.function_library;
        const DWORD attributes = GetFileAttributesW(widen(entry.function_library).c_str());
        EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            << entry.function_library;
    }
}

// The environment variable outranks the file name, so both entries reach the simulator.
TEST_F(InstalledDevices, OpenWithANullNameThroughTheEnvironment) {
    const std::string target = env("ZORVIK_J2534_DEVICE");
    if (target.empty()) GTEST_SKIP() << "ZORVIK_J2534_DEVICE is not set";
    for (const auto& [ours, entry] : found_) {
        SCOPED_TRACE(entry.name);
        const J2534Api* api = load(entry);
        if (api == nullptr) continue;
        u32 device = 0;
        ASSERT_EQ(api->PassThruOpen(nullptr, &device), STATUS_NOERROR) << api->last_error();
        char linked[80] = {};
        EXPECT_EQ(api->ZorvikDeviceTarget(device, linked, sizeof linked), STATUS_NOERROR);
        EXPECT_EQ(std::string(linked), target);
        char firmware[80] = {}, dll[80] = {}, api_version[80] = {};
        EXPECT_EQ(api->PassThruReadVersion(device, firmware, dll, api_version), STATUS_NOERROR) << api->last_error();
        EXPECT_STREQ(firmware, "ESP 1.0.4 / STM 2.0.10");
        EXPECT_EQ(std::string(dll), entry.product_version) << "the package's version is the library's";
        EXPECT_STREQ(api_version, "04.04");
        EXPECT_EQ(api->PassThruClose(device), STATUS_NOERROR) << api->last_error();
    }
}

// With no interface: the USB entry looks on USB and finds nothing, the WIFI entry aims at the
// access point, which is unreachable here. Both with a null name (the file name decides) and
// with the Name (the device-name rule decides).
TEST_F(InstalledDevices, WithoutAnInterfaceEachEntryAimsAtItsLink) {
    if (env("ZORVIK_TEST_ISOLATED") != "1") {
        GTEST_SKIP() << "only where nothing but loopback can be reached (ZORVIK_TEST_ISOLATED=1)";
    }
    ASSERT_EQ(env("ZORVIK_J2534_DEVICE"), "") << "the environment would outrank the file name";
    const std::string no_usb = "no ZORVIK Vantrel found (VID 0x303A, PID 0x6B2E)";
    const std::string no_access_point = read_back(
        fmt::format("192.168.4.1:3542 could not be reached ({}): this PC must be joined to the device's WiFi access "
                    "point",
                    os_error_text(WSAENETUNREACH_CODE)));
    for (const auto& [ours, entry] : found_) {
        const J2534Api* api = load(entry);
        if (api == nullptr) continue;
        for (const bool by_name : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}", entry.name, by_name ? "by Name" : "null name"));
            u32 device = 0xDEADBEEF;
            void* name = by_name ? const_cast<char*>(entry.name.c_str()) : nullptr;
            EXPECT_EQ(api->PassThruOpen(name, &device), ERR_DEVICE_NOT_CONNECTED);
            EXPECT_EQ(api->last_error(), ours.wifi ? no_access_point : no_usb);
            EXPECT_EQ(device, 0xDEADBEEFu);
        }
    }
}

}  // namespace
}  // namespace zorvik
