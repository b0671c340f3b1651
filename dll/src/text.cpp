/*
 * UTF-8 helpers built on one decoder: decode_at checks a single sequence against UTF-8's strict
 * byte ranges (no overlong forms, surrogates or code points past U+10FFFF) and builds its code
 * point, and the other functions walk a string with it. white_space_at and trim_white test decoded
 * code points against a fixed white-space set, is_valid_utf8 needs every sequence to decode, and
 * utf8_lossy copies valid sequences and replaces invalid runs. The case functions touch ASCII
 * letters only.
 */
#include "text.hpp"

namespace zorvik {
namespace {

// Decodes one UTF-8 sequence at `at`; returns its length, or 0 when it is invalid there.
// `max_valid` receives the length of the longest valid prefix (for lossy decoding).
std::size_t decode_at(std::string_view s, std::size_t at, char32_t& cp, std::size_t& max_valid) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    max_valid = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; 0xF5 and
    // above start no valid sequence.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F;
        // After 0xE0 the second byte must be at least 0xA0, which shuts out overlong three-byte
        // forms; 0xF0 and 0xF4 below likewise bar overlong four-byte forms and code points past
        // U+10FFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (at + i >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[at + i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
        // Example: E2 82 AC builds 0x02, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
        // Counts the lead byte plus each continuation accepted so far: for E2 82 at the end of the
        // string it is 2, so lossy decoding replaces both bytes at once.
        max_valid = i + 1;
    }
    return len;
}

bool is_white(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // Besides the listed code points, the whole range 0x2000 to 0x200A counts.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

std::size_t white_space_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    char32_t cp;
    std::size_t ignored;
    std::size_t len = decode_at(text, at, cp, ignored);
    return len != 0 && is_white(cp) ? len : 0;
}

std::string_view trim_white(std::string_view text) {
    std::size_t begin = 0;
    while (std::size_t n = white_space_at(text, begin)) begin += n;
    std::size_t end = text.size();
    // Walk back to the start of the last character; white space is never a lone byte >= 0x80.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // Example: for a followed by C2 A0, start backs up from the A0 continuation to C2, which
        // decodes as white space two bytes long, so end moves to 1; an invalid or non-white
        // character stops the trim.
        if (white_space_at(text, start) != end - start) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        char32_t cp;
        std::size_t ignored;
        std::size_t len = decode_at(text, at, cp, ignored);
        if (len == 0) return false;
        at += len;
    }
    return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out;
    out.reserve(s.size());
    for (std::size_t at = 0; at < s.size();) {
        char32_t cp;
        std::size_t valid_prefix;
        std::size_t len = decode_at(s, at, cp, valid_prefix);
        if (len != 0) {
            out.append(s.substr(at, len));
            at += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Skipping the longest valid prefix, or one byte when even the lead byte fails, gives
            // one replacement per maximal invalid run.
            at += valid_prefix > 0 ? valid_prefix : 1;
        }
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace zorvik
