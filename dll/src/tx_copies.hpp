#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace zorvik {

// With loopback on, the interface sends back a copy of every message a channel transmits as an
// ordinary receive event, with nothing to tell it from a message of the bus. A channel keeps the
// bytes of what it sent, and a received message with exactly those bytes is taken for the copy:
// a written message until its copy arrives (or its transmission fails), a periodic message for
// as long as it runs. A message the unit marks 29-bit is no copy of an 11-bit one, so the
// identifier's size is part of the match. A bus message can only be mistaken for a copy
// when it repeats the bytes and the identifier size of a written message not yet echoed, or of a
// periodic message while it runs (whose entry no copy uses up).
class TxCopies {
public:
    // Off, as a channel starts. Either way the written messages still waiting are forgotten:
    // their copies would come from before the change.
    void set_enabled(bool on);
    bool enabled() const { return enabled_; }

    // A message about to be written (`ext_id`: the unit sends it with a 29-bit identifier); the
    // number to name it by later, 0 when loopback is off.
    std::uint64_t expect(std::span<const std::uint8_t> bytes, bool ext_id);
    // The write's request was answered: its transmit report will carry this tag.
    void tag(std::uint64_t number, std::uint16_t tag);
    // The message never went out: no copy will come.
    void forget(std::uint64_t number);
    void transmission_failed(std::uint16_t tag);
    void forget_written();

    void add_periodic(std::uint8_t id, std::span<const std::uint8_t> bytes, bool ext_id);
    void remove_periodic(std::uint8_t id);
    void clear_periodic();

    // Whether a received message is a copy; a written message's entry is used up by it. A message
    // the unit marked 29-bit (`ext_id`) is the copy of a 29-bit one only; an unmarked one may be
    // either, since not every copy carries the mark. The result says whether the message sent
    // had a 29-bit identifier.
    std::optional<bool> take(std::span<const std::uint8_t> bytes, bool ext_id);

private:
    struct Sent {
        std::uint64_t number = 0;
        std::optional<std::uint16_t> tag;
        std::vector<std::uint8_t> bytes;
        bool ext_id = false;
    };
    std::deque<Sent> written_;
    std::map<std::uint8_t, Sent> periodic_;
    std::uint64_t last_number_ = 0;
    bool enabled_ = false;
};

}  // namespace zorvik
