// Target selection: the precedence of pName, the environment variable, the library's file
// name and the configuration file (over fake sources), the device-name rule, the refusal
// sentences, the helpers, and the platform's own sources.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "target.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// The target that every access-point word and WiFi device name resolves to.
const LinkTarget ACCESS_POINT = TcpTarget{ACCESS_POINT_ADDRESS};

// Turns a LinkTarget into short text for comparisons; the last line treats every alternative not
// checked above as InvalidTarget, and std::get throws std::bad_variant_access if the variant holds
// anything else.
std::string describe(const LinkTarget& target) {
    if (std::holds_alternative<UsbTarget>(target)) return "Usb";
    if (const auto* s = std::get_if<SerialTarget>(&target)) return "Serial(" + s->port + ")";
    if (const auto* t = std::get_if<TcpTarget>(&target)) return "Tcp(" + t->address.to_string() + ")";
    return "Invalid(" + std::get<InvalidTarget>(target).sentence + ")";
}

// A folder of its own for a fake library and its configuration file.
class TempFolder {
public:
    // The name joins a steady-clock count with a per-process counter, so two folders made in the
    // same clock tick still get different paths.
    TempFolder() {
        static int counter = 0;
        path_ = fs::temp_directory_path() /
                ("zorvik-find-target-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                 "-" + std::to_string(++counter));
        fs::create_directories(path_);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // Binary mode writes "\r\n" byte for byte on Windows too, which the CR LF configuration test
    // relies on.
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path_ / name, std::ios::binary) << bytes;
    }

private:
    fs::path path_;
};

// Sources that count how often they are read.
struct FakeSources {
    // A source that is nullopt counts as absent; the counters show which sources
    // select_target_text actually consulted.
    std::optional<std::string> environment;
    std::optional<fs::path> library;
    int environment_reads = 0;
    int library_reads = 0;

    // Both lambdas capture this, so the returned TargetSources must not outlive the FakeSources it
    // reads from.
    TargetSources sources() {
        return TargetSources{
            [this] {
                ++environment_reads;
                return environment;
            },
            [this] {
                ++library_reads;
                return library;
            },
        };
    }
};

class TargetSelection : public ::testing::Test {
protected:
    // Runs the full path from pName to a link: the text chosen among the sources, then its
    // resolution.
    LinkTarget open(const char* name) { return resolve_target(select_target_text(name, fake.sources())); }

    TempFolder folder;
    FakeSources fake;
};

// A name that is not blank is trimmed and wins on its own, and neither fallback is read: both
// counters stay at 0.
TEST_F(TargetSelection, NameFirstAndTheFallbacksNotRead) {
    fake.environment = "192.168.4.1:3542";
    fake.library = folder.path() / "zorvik_j2534_wifi.dll";
    EXPECT_EQ(select_target_text("  COM4  ", fake.sources()), "COM4");
    EXPECT_EQ(describe(open("  COM4 \t")), "Serial(COM4)");
    EXPECT_EQ(fake.environment_reads, 0);
    EXPECT_EQ(fake.library_reads, 0);
}

// Null, empty, blank, Unicode-blank and non-UTF-8 names all count as absent, and each of the five
// calls reads the environment once.
TEST_F(TargetSelection, NullBlankOrBrokenNameFallsBackToTheEnvironment) {
    fake.environment = "192.168.4.1:3542";
    const LinkTarget expected = TcpTarget{SocketAddress::v4(192, 168, 4, 1, 3542)};
    EXPECT_EQ(open(nullptr), expected);
    EXPECT_EQ(open(""), expected);
    EXPECT_EQ(open(" \t\r\n "), expected);
    EXPECT_EQ(open("\xC2\xA0\xE3\x80\x80"), expected);  // Unicode blanks only
    EXPECT_EQ(open("COM4\xFF"), expected);               // not UTF-8
    EXPECT_EQ(fake.environment_reads, 5);
}

// The environment value wins, yet the library path is still read twice, for its file-name word and
// for the configuration file beside it.
TEST_F(TargetSelection, EveryFallbackIsEvaluated) {
    fake.environment = "COM7";
    fake.library = folder.path() / "zorvik_j2534.dll";
    EXPECT_EQ(select_target_text(nullptr, fake.sources()), "COM7");
    EXPECT_EQ(fake.environment_reads, 1);
    EXPECT_EQ(fake.library_reads, 2);  // the file name word and the configuration file
}

// A blank environment value counts as absent, so the library's file name decides and "wifi"
// resolves to the access point.
TEST_F(TargetSelection, BlankEnvironmentAndAWifiFileName) {
    fake.environment = "   ";
    fake.library = folder.path() / "zorvik_j2534_wifi.dll";
    EXPECT_EQ(select_target_text(nullptr, fake.sources()), "wifi");
    EXPECT_EQ(open(nullptr), ACCESS_POINT);
}

// The word in the file name takes precedence over the device line of the configuration file beside
// the library.
TEST_F(TargetSelection, FileNameWinsOverTheConfigFile) {
    fake.library = folder.path() / "zorvik_j2534-usb.dll";
    folder.write("zorvik_j2534.cfg", "device=COM3\n");
    EXPECT_EQ(select_target_text(nullptr, fake.sources()), "usb");
}

// The commented line is skipped, blanks around the key and the value are trimmed, and the first
// device line wins: COM9, not COM3.
TEST_F(TargetSelection, ConfigFileDeviceLine) {
    fake.library = folder.path() / "zorvik_j2534.dll";
    folder.write("zorvik_j2534.cfg", "#device=COM1\n   device  =  COM9  \ndevice=COM3\n");
    EXPECT_EQ(describe(open(nullptr)), "Serial(COM9)");
}

// CR LF endings, blank lines and ';' comments are all accepted, and the word "auto" resolves to
// USB.
TEST_F(TargetSelection, ConfigFileWithCrLfAndAuto) {
    fake.library = folder.path() / "zorvik_j2534.dll";
    folder.write("zorvik_j2534.cfg", "; the interface\r\n\r\ndevice=auto\r\n");
    EXPECT_EQ(select_target_text(nullptr, fake.sources()), "auto");
    EXPECT_EQ(open(nullptr), LinkTarget(UsbTarget{}));
}

// One invalid UTF-8 byte anywhere discards the whole file, even though its first line is a valid
// device line.
TEST_F(TargetSelection, ConfigFileNotUtf8CountsAsMissing) {
    fake.library = folder.path() / "zorvik_j2534.dll";
    folder.write("zorvik_j2534.cfg", "device=COM9\n# caf\xE9\n");
    EXPECT_EQ(config_file_target(fake.library), std::nullopt);
    EXPECT_EQ(select_target_text(nullptr, fake.sources()), std::nullopt);
}

// With nothing chosen, resolve_target falls back to USB, as it does for a library that has no
// configuration file beside it.
TEST_F(TargetSelection, NothingConfiguredMeansUsb) {
    EXPECT_EQ(select_target_text(nullptr, fake.sources()), std::nullopt);
    EXPECT_EQ(open(nullptr), LinkTarget(UsbTarget{}));
    fake.library = folder.path() / "zorvik_j2534.dll";  // no configuration file beside it
    EXPECT_EQ(open(nullptr), LinkTarget(UsbTarget{}));
    EXPECT_EQ(open(""), LinkTarget(UsbTarget{}));
}

// Both word sets match in any letter case; a missing text resolves to USB.
TEST(ResolveTarget, UsbWordsAndTheAccessPoint) {
    for (const char* text : {"usb", "USB", "uSb", "auto", "AUTO", "AuTo"}) {
        EXPECT_EQ(resolve_target(std::string(text)), LinkTarget(UsbTarget{})) << text;
    }
    for (const char* text : {"wifi", "WiFi", "softap", "SoftAP", "ap", "tcp"}) {
        EXPECT_EQ(resolve_target(std::string(text)), ACCESS_POINT) << text;
    }
    EXPECT_EQ(resolve_target(std::nullopt), LinkTarget(UsbTarget{}));
}

// In these cases a text whose words include ZORVIK resolves to USB, or to the access point when
// WIFI is among its words too, in any case and order.
TEST(ResolveTarget, DeviceNames) {
    EXPECT_EQ(resolve_target(std::string("ZORVIK VANTREL")), LinkTarget(UsbTarget{}));
    EXPECT_EQ(resolve_target(std::string("ZORVIK VANTREL WIFI")), ACCESS_POINT);
    EXPECT_EQ(resolve_target(std::string("zorvik vantrel wifi")), ACCESS_POINT);
    EXPECT_EQ(resolve_target(std::string("(ZORVIK) WiFi")), ACCESS_POINT);
    EXPECT_EQ(resolve_target(std::string("WIFI\tof the ZORVIK")), ACCESS_POINT);
    EXPECT_EQ(resolve_target(std::string("ZORVIK")), LinkTarget(UsbTarget{}));
    // Joined by a hyphen it is one word and no device name.
    EXPECT_EQ(describe(resolve_target(std::string("ZORVIK-VANTREL"))),
              "Invalid(ZORVIK-VANTREL: hostnames are not resolved; use an IP address[:port], COMn or wifi)");
}

// An IPv4 address without a port gets 3542; IPv6 needs brackets, and COMn, the Windows device-path
// form and /dev paths all become serial targets.
TEST(ResolveTarget, AddressesAndPorts) {
    EXPECT_EQ(describe(resolve_target(std::string("10.0.0.5:4000"))), "Tcp(10.0.0.5:4000)");
    EXPECT_EQ(describe(resolve_target(std::string("192.168.4.1"))), "Tcp(192.168.4.1:3542)");
    EXPECT_EQ(describe(resolve_target(std::string("[fe80::1]:3542"))), "Tcp([fe80::1]:3542)");
    EXPECT_EQ(describe(resolve_target(std::string("COM12"))), "Serial(COM12)");
    EXPECT_EQ(describe(resolve_target(std::string("\\\\.\\COM7"))), "Serial(\\\\.\\COM7)");
    EXPECT_EQ(describe(resolve_target(std::string("/dev/ttyACM0"))), "Serial(/dev/ttyACM0)");
}

// The host-name sentence is given to text of letters, digits, '-', '.' and '_' with an optional
// all-digit port; the general one covers a bad port, a missing host, a space, non-ASCII bytes, two
// colons, or text with no ASCII letter, such as an address with a 300 octet.
TEST(ResolveTarget, RefusalSentences) {
    auto refusal = [](const char* text) { return describe(resolve_target(std::string(text))); };
    auto host_name = [](const std::string& t) {
        return "Invalid(" + t + ": hostnames are not resolved; use an IP address[:port], COMn or wifi)";
    };
    auto general = [](const std::string& t) {
        return "Invalid(" + t + " is not a COM port, an IP address[:port] or wifi)";
    };
    EXPECT_EQ(refusal("my-laptop"), host_name("my-laptop"));
    EXPECT_EQ(refusal("bench.local:3542"), host_name("bench.local:3542"));
    EXPECT_EQ(refusal("bench_1"), host_name("bench_1"));
    EXPECT_EQ(refusal("bench.local:35x2"), general("bench.local:35x2"));
    EXPECT_EQ(refusal("bench.local:"), general("bench.local:"));
    EXPECT_EQ(refusal(":3542"), general(":3542"));
    EXPECT_EQ(refusal("10.0.0.300"), general("10.0.0.300"));
    EXPECT_EQ(refusal("my host"), general("my host"));
    EXPECT_EQ(refusal("COM"), host_name("COM"));
    EXPECT_EQ(refusal("COM3a"), host_name("COM3a"));
    EXPECT_EQ(refusal("caf\xC3\xA9"), general("caf\xC3\xA9"));
    EXPECT_EQ(refusal("a:b:1"), general("a:b:1"));
}

// The name is split on '_', '-' and '.', and only a whole part matches, in any case: "mywifi"
// gives nothing, and "usb.dll.bak" still gives "usb"; when both words appear, the result here is
// "wifi".
TEST(FileNameWord, Words) {
    auto word = [](const char* name) { return file_name_word(fs::path("dir") / name); };
    EXPECT_EQ(word("zorvik_j2534_wifi.dll"), "wifi");
    EXPECT_EQ(word("zorvik_j2534-usb.dll"), "usb");
    EXPECT_EQ(word("usb-wifi.dll"), "wifi");
    EXPECT_EQ(word("ZORVIK_J2534_WIFI.DLL"), "wifi");
    EXPECT_EQ(word("zorvik_j2534.dll"), std::nullopt);
    EXPECT_EQ(word("mywifi.dll"), std::nullopt);
    EXPECT_EQ(word("wifi"), "wifi");
    EXPECT_EQ(word("usb.dll.bak"), "usb");
    // The Linux build's file names: ".so" stays on as a part of its own.
    EXPECT_EQ(word("libzorvik_j2534_wifi.so"), "wifi");
    EXPECT_EQ(word("libzorvik_j2534-usb.so"), "usb");
    EXPECT_EQ(word("libzorvik_j2534.so"), std::nullopt);
    EXPECT_EQ(file_name_word(std::nullopt), std::nullopt);
}

// The key must be exactly "device" in lower case, then optional blanks and '='; only the first '='
// separates, empty values fall through to later lines, Unicode blanks are trimmed, and only lines
// that start with '#' or ';' are comments, so a trailing "#" stays in the value.
TEST(ConfigFile, DeviceLines) {
    EXPECT_EQ(config_text_target("device=COM5"), "COM5");
    EXPECT_EQ(config_text_target("device \t=\t COM5 \r\n"), "COM5");
    EXPECT_EQ(config_text_target("devices = x\ndevice=COM6"), "COM6");
    EXPECT_EQ(config_text_target("device =\ndevice=   \ndevice = wifi"), "wifi");
    EXPECT_EQ(config_text_target("# device=COM1\n; device=COM2\n  #device=COM3\n"), std::nullopt);
    EXPECT_EQ(config_text_target("Device=COM1\nDEVICE=COM2"), std::nullopt);
    EXPECT_EQ(config_text_target("device COM1\ndevice:COM2"), std::nullopt);
    EXPECT_EQ(config_text_target("device=COM1 # not a comment"), "COM1 # not a comment");
    EXPECT_EQ(config_text_target("device==x"), "=x");
    EXPECT_EQ(config_text_target("\xE3\x80\x80" "device\xC2\xA0= 10.0.0.5\xE2\x80\x83"), "10.0.0.5");
    EXPECT_EQ(config_text_target(""), std::nullopt);
}

// A missing path, a missing file, and a folder that has the configuration file's name all give
// nullopt.
TEST(ConfigFile, MissingFileOrPath) {
    TempFolder folder;
    EXPECT_EQ(config_file_target(folder.path() / "zorvik_j2534.dll"), std::nullopt);
    EXPECT_EQ(config_file_target(std::nullopt), std::nullopt);
    fs::create_directories(folder.path() / "zorvik_j2534.cfg");  // a folder, not a file
    EXPECT_EQ(config_file_target(folder.path() / "zorvik_j2534.dll"), std::nullopt);
}

// Each entry is trimmed and the first one left non-empty is returned trimmed; nullopt entries are
// skipped.
TEST(TargetHelpers, FirstNonEmpty) {
    EXPECT_EQ(first_non_empty({}), std::nullopt);
    EXPECT_EQ(first_non_empty({std::nullopt, std::string(" "), std::string(" x "), std::string("y")}), "x");
    EXPECT_EQ(first_non_empty({std::string("\t"), std::nullopt}), std::nullopt);
}

// Adjacent separators and a trailing separator each produce an empty part, and empty input yields
// one empty part.
TEST(TargetHelpers, NameParts) {
    using Parts = std::vector<std::string_view>;
    EXPECT_EQ(name_parts("zorvik_j2534-wifi.dll"), (Parts{"zorvik", "j2534", "wifi", "dll"}));
    EXPECT_EQ(name_parts("a--b."), (Parts{"a", "", "b", ""}));
    EXPECT_EQ(name_parts(""), (Parts{""}));
}

// trim_non_alnum counts every byte outside ASCII as non-alphanumeric, so the multi-byte sequences
// around "t" are stripped.
TEST(TargetHelpers, DeviceNameWords) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(device_name_words("  (zorvik)\tVantrel \xE2\x80\x83wifi! "), (Words{"ZORVIK", "VANTREL", "WIFI"}));
    EXPECT_EQ(device_name_words("ZORVIK-VANTREL"), (Words{"ZORVIK-VANTREL"}));
    EXPECT_EQ(device_name_words(""), Words{});
    EXPECT_EQ(trim_non_alnum("[x-1]"), "x-1");
    EXPECT_EQ(trim_non_alnum("--"), "");
    EXPECT_EQ(trim_non_alnum("\xC3\xA9t\xC3\xA9"), "t");
}

// Host characters are ASCII letters, digits, '-', '.' and '_'; a space, a colon and non-ASCII
// bytes are not, and empty text has no non-digit.
TEST(TargetHelpers, CharacterClasses) {
    EXPECT_FALSE(has_non_digit(""));
    EXPECT_FALSE(has_non_digit("3542"));
    EXPECT_TRUE(has_non_digit("35x2"));
    EXPECT_TRUE(has_non_digit(" 1"));
    EXPECT_TRUE(has_ascii_letter("10.0.0.a"));
    EXPECT_FALSE(has_ascii_letter("10.0.0.300"));
    EXPECT_FALSE(has_ascii_letter("\xC3\xA9"));
    EXPECT_FALSE(has_non_host_char("bench-1.local_x"));
    EXPECT_TRUE(has_non_host_char("my host"));
    EXPECT_TRUE(has_non_host_char("caf\xC3\xA9"));
    EXPECT_TRUE(has_non_host_char("a:b"));
}

// ---- the platform's own sources ------------------------------------------------------------

void set_device_variable(const char* value) {
#ifdef _WIN32
    // Widens the value byte by byte, which leaves ASCII text unchanged; a null value deletes the
    // variable, as unsetenv does on the other branch.
    SetEnvironmentVariableW(L"ZORVIK_J2534_DEVICE", value ? std::wstring(value, value + std::strlen(value)).c_str() : nullptr);
#else
    if (value) {
        setenv("ZORVIK_J2534_DEVICE", value, 1);
    } else {
        unsetenv("ZORVIK_J2534_DEVICE");
    }
#endif
}

// In the test program the library path is the test executable itself, whose name has no target
// word and which has no configuration file beside it.
TEST(SystemTargetSources, LibraryPathIsThisProgram) {
    const auto path = library_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(fs::exists(*path)) << path->string();
    const auto name = file_name_utf8(*path);
    ASSERT_TRUE(name.has_value());
    EXPECT_TRUE(name->starts_with("test_lib")) << *name;
    EXPECT_EQ(file_name_word(), std::nullopt);
    EXPECT_EQ(config_file_target(), std::nullopt);
}

// read_environment returns the raw value untrimmed, select_target_text trims it, and a pName still
// wins over it; the variable belongs to the whole process, so it is removed again at the end.
TEST(SystemTargetSources, RealEnvironmentVariable) {
    set_device_variable("  10.0.0.5:4000 ");
    EXPECT_EQ(read_environment(DEVICE_ENV_VAR), "  10.0.0.5:4000 ");
    EXPECT_EQ(select_target_text(nullptr), "10.0.0.5:4000");
    EXPECT_EQ(describe(resolve_target(select_target_text(nullptr))), "Tcp(10.0.0.5:4000)");
    EXPECT_EQ(select_target_text("COM4"), "COM4");
    set_device_variable(nullptr);
    EXPECT_EQ(read_environment(DEVICE_ENV_VAR), std::nullopt);
    EXPECT_EQ(select_target_text(nullptr), std::nullopt);
}

// A value that does not convert to UTF-8 counts as absent: a lone surrogate on Windows, a 0xFF
// byte elsewhere, while a valid surrogate pair converts to its four-byte UTF-8 form.
TEST(SystemTargetSources, VariableThatIsNotUnicodeIsAbsent) {
#ifdef _WIN32
    const wchar_t lone_surrogate[] = {L'C', L'O', L'M', 0xD800, L'1', 0};
    SetEnvironmentVariableW(L"ZORVIK_J2534_DEVICE", lone_surrogate);
    EXPECT_EQ(read_environment(DEVICE_ENV_VAR), std::nullopt);
    const wchar_t pair[] = {L'x', 0xD83D, 0xDE00, 0};
    SetEnvironmentVariableW(L"ZORVIK_J2534_DEVICE", pair);
    EXPECT_EQ(read_environment(DEVICE_ENV_VAR), "x\xF0\x9F\x98\x80");
#else
    setenv("ZORVIK_J2534_DEVICE", "COM\xFF" "1", 1);
    EXPECT_EQ(read_environment(DEVICE_ENV_VAR), std::nullopt);
#endif
    // Removes the variable so that later tests start without it.
    set_device_variable(nullptr);
}

}  // namespace
}  // namespace zorvik
