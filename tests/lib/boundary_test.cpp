// The pieces every export runs through: the guard, the last-error text, status wording and
// the handle registry.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "guard.hpp"
#include "last_error.hpp"
#include "registry.hpp"
#include "route.hpp"
#include "scripted_transport.hpp"

namespace zorvik {
namespace {

// Reads the calling thread's last-error text through copy_last_error into a 100-byte buffer filled
// with 'x' first, so any byte the copy leaves unwritten stays non-zero; the strlen check then
// holds the copied text, terminator found, to at most 79 bytes.
std::string copied_text() {
    char buf[100];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(copy_last_error(buf), STATUS_NOERROR);
    EXPECT_LE(std::strlen(buf), 79u);
    return buf;
}

// The text is 78 + 2 + 20 = 100 bytes, and the kept part is its first 79: the 78 'a' bytes and
// only the first byte of the two-byte character, so the cut counts bytes and ignores character
// boundaries.
TEST(LastError, KeepsAndCopies79BytesEvenInsideACharacter) {
    // 78 ASCII bytes then a two-byte character: the cut falls between its bytes.
    std::string text(78, 'a');
    text += "\xC3\xA9";
    text += std::string(20, 'b');
    set_last_error(text);
    std::string first = copied_text();
    EXPECT_EQ(first, text.substr(0, 79));
    EXPECT_EQ(copied_text(), first);  // reading does not consume it
    // last_error_text already returns the 79-byte form, so the cut is made when the text is
    // stored, not only when it is copied out.
    EXPECT_EQ(last_error_text(), first);

    // A suffix appended to a full text changes nothing that can be read back; to a short one
    // it is cut at the same place.
    set_last_error(last_error_text() + "; more");
    // The stored text is already 79 bytes long, so every byte of the suffix lands past the cut.
    EXPECT_EQ(copied_text(), first);
    set_last_error(std::string(70, 'c'));
    set_last_error(last_error_text() + " (bus fault)");
    // 70 bytes plus the 12 of " (bus fault)" make 82; cutting at 79 keeps 9 bytes of the suffix.
    EXPECT_EQ(copied_text(), std::string(70, 'c') + " (bus fau");
    // An empty text counts as no error, so the conditional setter below stores, and its input is
    // cut to 79 bytes like any other.
    set_last_error("");
    set_last_error_if_empty(text);
    EXPECT_EQ(copied_text(), first);
}

// The last-error text belongs to each thread: a new thread starts with an empty one, and what it
// sets does not reach the main thread.
TEST(LastError, PerThreadAndOnlyIfEmpty) {
    set_last_error("main thread failure");
    std::string other;
    std::thread([&] {
        other = copied_text();
        set_last_error("other thread failure");
    }).join();
    EXPECT_EQ(other, "");
    EXPECT_EQ(last_error_text(), "main thread failure");

    // The conditional setter leaves a non-empty text in place.
    set_last_error_if_empty("note");
    EXPECT_EQ(last_error_text(), "main thread failure");
    set_last_error("");
    set_last_error_if_empty("note");
    EXPECT_EQ(last_error_text(), "note");
}

// run_guarded turns an exception escaping the body into ERR_FAILED and replaces any earlier text
// with "internal error"; stack unwinding destroys the lock_guard, so the mutex is free again, as
// the try_lock shows.
TEST(Guard, InternalFailureBecomesFailedAndReleasesLocks) {
    std::mutex m;
    set_last_error("before");
    Status s = run_guarded([&]() -> Status {
        std::lock_guard lock(m);
        throw std::logic_error("broken invariant");
    });
    EXPECT_EQ(s, ERR_FAILED);
    EXPECT_EQ(last_error_text(), "internal error");
    EXPECT_TRUE(m.try_lock());
    m.unlock();
    EXPECT_EQ(run_guarded([] { throw std::bad_alloc(); return STATUS_NOERROR; }), ERR_FAILED);
    // A status the body returns passes through unchanged.
    EXPECT_EQ(run_guarded([] { return ERR_TIMEOUT; }), ERR_TIMEOUT);
}

// status_of maps each RequestError to a Status and also sets the last-error text; status bytes
// other than the two listed map to ERR_FAILED, and every byte is worded in two uppercase hex
// digits.
TEST(StatusOf, WordingTable) {
    struct Case {
        RequestError error;
        Status status;
        const char* text;
    };
    const Case cases[] = {
        {RequestError::no_answer(), ERR_TIMEOUT, "the device did not respond"},
        {RequestError::status_byte(0x10), ERR_BUFFER_EMPTY, "device returned status 0x10"},
        {RequestError::status_byte(0x1A), ERR_INVALID_DEVICE_ID, "device returned status 0x1A"},
        {RequestError::status_byte(0x1B), ERR_FAILED, "device returned status 0x1B"},
        {RequestError::status_byte(0x2A), ERR_FAILED, "device returned status 0x2A"},
        {RequestError::closed(), ERR_DEVICE_NOT_CONNECTED, "the device was closed while this call was in flight"},
        {RequestError::link("the device closed the connection"), ERR_DEVICE_NOT_CONNECTED,
         "link error: the device closed the connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(status_of(c.error), c.status);
        EXPECT_EQ(last_error_text(), c.text);
    }
}

// A device whose scripted transport has no answers set up, which is enough for the registry tests.
Device quiet_device() {
    auto script = std::make_shared<test::LinkScript>();
    return Device(script->transport());
}

// Devices and channels draw ids from one counter: d1, then d1+1 and d1+2 for the channels, then
// d1+3 for the second device.
TEST(Registry, OneCounterForDevicesAndChannels) {
    const std::uint32_t d1 = register_device(quiet_device());
    const std::uint32_t c1 = register_channel(d1, 6, 0, 1);
    const std::uint32_t c2 = register_channel(d1, 5, 0, 2);
    const std::uint32_t d2 = register_device(quiet_device());
    EXPECT_EQ(c1, d1 + 1);
    EXPECT_EQ(c2, d1 + 2);
    EXPECT_EQ(d2, d1 + 3);
    ASSERT_TRUE(take_device(d1));
    // Removing d1 and its channels frees three ids, yet the next registration gets d1+4.
    EXPECT_EQ(register_channel(d2, 6, 0, 1), d1 + 4);  // numbers are never reused
    take_device(d2);
}

// take_device hands back the removed device with the channel bytes of its channels sorted and
// without repeats: bytes 3, 1 and 3 give {1, 3}.
TEST(Registry, TakeDeviceSortsChannelBytesAndRemovesItsChannels) {
    const std::uint32_t d = register_device(quiet_device());
    const std::uint32_t other = register_device(quiet_device());
    const std::uint32_t a = register_channel(d, 6, 0, 3);
    const std::uint32_t b = register_channel(d, 6, 0, 1);
    const std::uint32_t c = register_channel(d, 5, 0, 3);
    const std::uint32_t kept = register_channel(other, 5, 0x100, 7);

    // A failed take of an unknown id leaves every existing entry in place.
    EXPECT_FALSE(take_device(0xFFFFFF00u));  // unknown: nothing else touched
    EXPECT_TRUE(registry_lookup_channel(a));

    auto taken = take_device(d);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->channels, (std::vector<std::uint8_t>{1, 3}));
    for (auto id : {a, b, c}) {
        auto gone = registry_lookup_channel(id);
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error(), ChannelLookupError::UnknownChannel);
    }
    // A channel of another device keeps every field of its route.
    auto route = registry_lookup_channel(kept);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->protocol_id, 5u);
    EXPECT_EQ(route->flags, 0x100u);
    EXPECT_EQ(route->device_channel, 7);
    EXPECT_EQ(channel_protocol(kept), 5u);
    EXPECT_FALSE(take_device(d));
    take_device(other);
}

// lookup_channel tells two cases apart: a known channel whose device is gone gives
// ERR_INVALID_DEVICE_ID, an unknown channel gives ERR_INVALID_CHANNEL_ID, and each sets its own
// last-error text.
TEST(Registry, ChannelOfAGoneDeviceAndLookupTexts) {
    const std::uint32_t d = register_device(quiet_device());
    take_device(d);
    const std::uint32_t late = register_channel(d, 6, 0, 1);  // the device is not checked
    auto outlived = lookup_channel(late);
    ASSERT_FALSE(outlived);
    EXPECT_EQ(outlived.error(), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(last_error_text(), "channel outlived its device");
    unregister_channel(late);
    unregister_channel(late);  // unknown: no error
    auto unknown = lookup_channel(late);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(last_error_text(), "unknown channel handle");
    auto no_device = lookup_device(d);
    ASSERT_FALSE(no_device);
    EXPECT_EQ(no_device.error(), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(last_error_text(), "unknown device handle");
}

// Eight threads register at once; after sorting, adjacent_find finding no equal neighbours shows
// that all eight ids differ.
TEST(Registry, ConcurrentRegistrationsGetDistinctIds) {
    std::vector<std::uint32_t> ids(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        threads.emplace_back([&, i] { ids[i] = register_device(quiet_device()); });
    }
    for (auto& t : threads) t.join();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    for (auto id : ids) take_device(id);
}

}  // namespace
}  // namespace zorvik
