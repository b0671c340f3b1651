#pragma once

// Target selection: where PassThruOpen finds its target text (pName, the environment
// variable ZORVIK_J2534_DEVICE, a word in the library's file name, the "device" line of
// zorvik_j2534.cfg beside the library) and how that text becomes a LinkTarget.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tcp.hpp"

namespace zorvik {

inline constexpr char DEVICE_ENV_VAR[] = "ZORVIK_J2534_DEVICE";
inline constexpr char CONFIG_FILE_NAME[] = "zorvik_j2534.cfg";

// What PassThruOpen opens.
struct UsbTarget {  // the first candidate of discover_usb
    bool operator==(const UsbTarget&) const = default;
};
struct SerialTarget {  // this port, the text exactly as chosen
    std::string port;
    bool operator==(const SerialTarget&) const = default;
};
struct TcpTarget {
    SocketAddress address;
    bool operator==(const TcpTarget&) const = default;
};
struct InvalidTarget {  // refused; `sentence` goes to the last-error text
    std::string sentence;
    bool operator==(const InvalidTarget&) const = default;
};
using LinkTarget = std::variant<UsbTarget, SerialTarget, TcpTarget, InvalidTarget>;

// Where the fallbacks come from; the system's by default, fakes in tests. Each source is read
// anew on every call.
struct TargetSources {
    // ZORVIK_J2534_DEVICE as UTF-8; none when it is absent or not valid Unicode.
    std::function<std::optional<std::string>()> environment;
    // The full path of the library's own file; none when the platform cannot tell it.
    std::function<std::optional<std::filesystem::path>()> library_path;
};
const TargetSources& system_target_sources();

// The trimmed target text: pName when it is valid UTF-8 and not blank (the fallbacks are then
// not read at all), else the first non-blank of the environment variable, file_name_word and
// config_file_target, all three evaluated. None: the caller uses USB discovery.
std::optional<std::string> select_target_text(const char* name,
                                              const TargetSources& sources = system_target_sources());

// "wifi" or "usb" from the parts of the library's file name ("wifi" wins), else none. A
// trailing ".dll" is cut; ".so" (libzorvik_j2534_wifi.so) is left on, being a part of its own
// that is neither word.
std::optional<std::string> file_name_word(const std::optional<std::filesystem::path>& library);
std::optional<std::string> file_name_word();

// The first valid device line of zorvik_j2534.cfg in the library's folder, trimmed.
std::optional<std::string> config_file_target(const std::optional<std::filesystem::path>& library);
std::optional<std::string> config_file_target();
// The device line rule over the text of such a file (already known to be UTF-8).
std::optional<std::string> config_text_target(std::string_view text);

// The text named by a device name ("ZORVIK VANTREL [WIFI]"), the access-point words, an IP
// address[:port] or a serial port; anything else is refused with its sentence.
LinkTarget resolve_target(const std::optional<std::string>& text);

// Helpers of the rules above.
std::optional<std::string> first_non_empty(const std::vector<std::optional<std::string>>& texts);
std::vector<std::string_view> name_parts(std::string_view text);  // split on '-', '.', '_'
std::vector<std::string> device_name_words(std::string_view text);
std::string_view trim_non_alnum(std::string_view word);
bool has_non_digit(std::string_view text);
bool has_ascii_letter(std::string_view text);
bool has_non_host_char(std::string_view text);

// The platform part (target_win32.cpp / target_posix.cpp).
// GetModuleHandleExW + GetModuleFileNameW (1024 units, then its long form) on Windows, dladdr
// on Linux.
std::optional<std::filesystem::path> library_path();
// The variable as UTF-8; none when absent or not valid Unicode (read as UTF-16 on Windows).
std::optional<std::string> read_environment(const char* name);
// The final component of `path` as UTF-8, invalid sequences replaced; none if there is none.
std::optional<std::string> file_name_utf8(const std::filesystem::path& path);

}  // namespace zorvik
