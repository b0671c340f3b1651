// The decoders of reply data.
#include <gtest/gtest.h>

#include <stdexcept>

#include "config_harness.hpp"
#include "reply_data.hpp"

namespace zorvik::config::test {
namespace {

// fixed_cstr stops at the first NUL and drops whatever follows it. A field with no NUL keeps every
// byte, and empty input gives "".
TEST(ConfigReplyData, FixedFieldIsCutAtItsFirstNul) {
    EXPECT_EQ(fixed_cstr(text_bytes(std::string_view("ZORVIK-A1\0\0\0", 12))), "ZORVIK-A1");
    EXPECT_EQ(fixed_cstr(text_bytes(std::string_view("AB\0CD", 5))), "AB");
    EXPECT_EQ(fixed_cstr(text_bytes(std::string_view("\0ABC", 4))), "");
    EXPECT_EQ(fixed_cstr(text_bytes("no terminator here")), "no terminator here");
    EXPECT_EQ(fixed_cstr({}), "");
}

// Bytes that are not valid UTF-8 become U+FFFD (EF BF BD). A lead byte cut off at the end is
// replaced the same way.
TEST(ConfigReplyData, FixedFieldShowsInvalidUtf8AsReplacementCharacters) {
    EXPECT_EQ(fixed_cstr(Bytes{'A', 0xFF, 'B', 0}), "A\xEF\xBF\xBD" "B");
    EXPECT_EQ(fixed_cstr(Bytes{0xC3, 0xA9, 0xC3}), "\xC3\xA9\xEF\xBF\xBD");  // é, then a cut sequence
}

// Unlike fixed_cstr, serial_text keeps inner NULs and drops only trailing ones, so an all-NUL
// reply gives "".
TEST(ConfigReplyData, SerialLosesOnlyTrailingNuls) {
    EXPECT_EQ(serial_text(text_bytes(std::string_view("AB\0\0", 4))), "AB");
    EXPECT_EQ(serial_text(text_bytes(std::string_view("A\0B\0", 4))), std::string("A\0B", 3));
    EXPECT_EQ(serial_text({}), "");
    EXPECT_EQ(serial_text(Bytes{0, 0}), "");
    EXPECT_EQ(serial_text(Bytes{'S', 0x80}), "S\xEF\xBF\xBD");
}

// The SSID comes from bytes 0 to 31 and the passphrase from bytes 32 to 95, each cut at its own
// NUL. Bytes past 96 are ignored, and fewer than 96 throw.
TEST(ConfigReplyData, CredentialsFromTheTwoFields) {
    Bytes data = credentials_reply("ZORVIK-A00123", "vantrel-7Q4M92XK");
    data.push_back('x');  // beyond 96 bytes: ignored
    EXPECT_EQ(parse_credentials(data), (Credentials{"ZORVIK-A00123", "vantrel-7Q4M92XK"}));

    // Fields without any NUL keep every byte; the passphrase field does not run into the name.
    Bytes full(96, 'p');
    std::fill(full.begin(), full.begin() + 32, 's');
    const Credentials c = parse_credentials(full);
    EXPECT_EQ(c.ssid, std::string(32, 's'));
    EXPECT_EQ(c.passphrase, std::string(64, 'p'));

    EXPECT_THROW(parse_credentials(Bytes(95, 0)), std::logic_error);
}

// le_u32 reads the first four bytes low byte first, ignores any extra bytes, and throws on fewer
// than four.
TEST(ConfigReplyData, LittleEndianU32) {
    EXPECT_EQ(le_u32(Bytes{0x04, 0x00, 0x01, 0x00}), 0x010004u);
    EXPECT_EQ(le_u32(Bytes{0x78, 0x56, 0x34, 0x12, 0xFF}), 0x12345678u);
    EXPECT_EQ(le_u32(Bytes{0xFF, 0xFF, 0xFF, 0xFF}), 0xFFFFFFFFu);
    EXPECT_THROW(le_u32(Bytes{1, 2, 3}), std::logic_error);
}

// The major part is the top 16 bits, and minor and patch are a byte each. For example, 0x01020304
// has major 0x0102, which is 258.
TEST(ConfigReplyData, VersionText) {
    EXPECT_EQ(version_text(0x010004), "1.0.4");
    EXPECT_EQ(version_text(0x02000A), "2.0.10");
    EXPECT_EQ(version_text(0), "0.0.0");
    // The major part is not cut to 8 bits.
    EXPECT_EQ(version_text(0x01020304), "258.3.4");
    EXPECT_EQ(version_text(0xFFFFFFFF), "65535.255.255");
}

}  // namespace
}  // namespace zorvik::config::test
