#include "target.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "forever.hpp"

#include "text.hpp"

namespace zorvik {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

std::optional<std::filesystem::path> library_of(const TargetSources& sources) {
    return sources.library_path ? sources.library_path() : std::nullopt;
}

// The bytes of a file; none when it is missing or cannot be read (a folder, a read error).
std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    // C stdio, not a stream: streams set up the C++ locale, whose one-time start allocates a
    // TLS index of the threads library that is never given back when the library unloads.
#if defined(_WIN32)
    std::FILE* in = _wfopen(file.c_str(), L"rb");
#else
    std::FILE* in = std::fopen(file.c_str(), "rb");
#endif
    if (in == nullptr) return std::nullopt;
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) return std::nullopt;
    return text;
}

// Why the text is refused: a host name (with an optional all-digit port) gets its own hint.
std::string refusal_sentence(const std::string& text) {
    bool general = false;
    std::string_view host = text;
    if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        const std::string_view port = std::string_view(text).substr(colon + 1);
        if (port.empty() || has_non_digit(port)) {
            general = true;
        } else {
            host = std::string_view(text).substr(0, colon);
        }
    }
    if (!general && (host.empty() || !has_ascii_letter(host) || has_non_host_char(host))) general = true;
    if (general) return fmt::format("{} is not a COM port, an IP address[:port] or wifi", text);
    return fmt::format("{}: hostnames are not resolved; use an IP address[:port], COMn or wifi", text);
}

}  // namespace

const TargetSources& system_target_sources() {
    constinit static Forever<TargetSources> SOURCES;
    return SOURCES.get([] {
        return TargetSources{
            [] { return read_environment(DEVICE_ENV_VAR); },
            [] { return library_path(); },
        };
    });
}

std::optional<std::string> select_target_text(const char* name, const TargetSources& sources) {
    if (name != nullptr) {
        const std::string_view raw(name);
        if (is_valid_utf8(raw)) {
            const std::string_view trimmed = trim_white(raw);
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    // Every fallback is read, even when an earlier one already gave a text.
    std::optional<std::string> environment = sources.environment ? sources.environment() : std::nullopt;
    std::optional<std::string> word = file_name_word(library_of(sources));
    std::optional<std::string> config = config_file_target(library_of(sources));
    return first_non_empty({std::move(environment), std::move(word), std::move(config)});
}

std::optional<std::string> file_name_word(const std::optional<std::filesystem::path>& library) {
    if (!library) return std::nullopt;
    const std::optional<std::string> file_name = file_name_utf8(*library);
    if (!file_name) return std::nullopt;
    std::string name = ascii_lower(*file_name);
    if (name.ends_with(".dll")) name.resize(name.size() - 4);
    const std::vector<std::string_view> parts = name_parts(name);
    if (std::ranges::find(parts, "wifi") != parts.end()) return "wifi";
    if (std::ranges::find(parts, "usb") != parts.end()) return "usb";
    return std::nullopt;
}

std::optional<std::string> file_name_word() { return file_name_word(library_path()); }

std::optional<std::string> config_file_target(const std::optional<std::filesystem::path>& library) {
    if (!library || !library->has_filename()) return std::nullopt;
    // The name in the path's own characters, widened one by one: on Windows a path made from
    // narrow text converts it through a codecvt facet, whose one-time start takes a TLS index
    // of the threads library that no unload gives back (one a load, for every host that opens
    // with no name).
    const std::string_view name = CONFIG_FILE_NAME;
    const std::filesystem::path::string_type native(name.begin(), name.end());
    const std::optional<std::string> text = read_whole_file(library->parent_path() / native);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return config_text_target(*text);
}

std::optional<std::string> config_file_target() { return config_file_target(library_path()); }

std::optional<std::string> config_text_target(std::string_view text) {
    constexpr std::string_view KEY = "device";
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_white(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (!line.starts_with(KEY)) continue;
        std::size_t at = KEY.size();
        while (std::size_t n = white_space_at(line, at)) at += n;
        if (at >= line.size() || line[at] != '=') continue;
        const std::string_view value = trim_white(line.substr(at + 1));
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

LinkTarget resolve_target(const std::optional<std::string>& text) {
    if (!text) return UsbTarget{};
    std::string target = *text;

    // "ZORVIK VANTREL" and "ZORVIK VANTREL WIFI", as applications list the interface.
    const std::vector<std::string> words = device_name_words(target);
    if (std::ranges::find(words, "ZORVIK") != words.end()) {
        target = std::ranges::find(words, "WIFI") != words.end() ? "wifi" : "usb";
    }

    const std::string lower = ascii_lower(target);
    if (lower == "usb" || lower == "auto") return UsbTarget{};
    if (std::optional<SocketAddress> address = parse_target(target)) return TcpTarget{*address};
    if (is_com_port(target)) return SerialTarget{target};
    return InvalidTarget{refusal_sentence(target)};
}

std::optional<std::string> first_non_empty(const std::vector<std::optional<std::string>>& texts) {
    for (const std::optional<std::string>& text : texts) {
        if (!text) continue;
        const std::string_view trimmed = trim_white(*text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::vector<std::string_view> name_parts(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '-' || text[i] == '.' || text[i] == '_') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

std::vector<std::string> device_name_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        if (std::size_t n = white_space_at(text, at)) {
            at += n;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && white_space_at(text, end) == 0) ++end;
        words.push_back(ascii_upper(trim_non_alnum(text.substr(at, end - at))));
        at = end;
    }
    return words;
}

std::string_view trim_non_alnum(std::string_view word) {
    while (!word.empty() && !is_ascii_alnum(word.front())) word.remove_prefix(1);
    while (!word.empty() && !is_ascii_alnum(word.back())) word.remove_suffix(1);
    return word;
}

bool has_non_digit(std::string_view text) { return std::ranges::any_of(text, [](char c) { return !is_ascii_digit(c); }); }

bool has_ascii_letter(std::string_view text) { return std::ranges::any_of(text, is_ascii_letter); }

bool has_non_host_char(std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return !is_ascii_alnum(c) && c != '-' && c != '.' && c != '_'; });
}

}  // namespace zorvik
