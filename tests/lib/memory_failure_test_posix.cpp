// A host that runs out of memory inside PassThruReadMsgs: the call may fail ("internal error"
// at the export), but a loss the channel has pending is reported, by that call or by the next,
// and the messages it held are handed out by a call that succeeds.
// This program's operator new can be told to fail the n-th allocation of the calling thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bodies.hpp"
#include "failing_new.hpp"
#include "guard.hpp"
#include "last_error.hpp"
#include "registry.hpp"
#include "scripted_transport.hpp"

using test::FAIL_AFTER;
using test::FAILED;

namespace zorvik {
namespace {

using test::Bytes;

struct ReadResult {
    Status status = 0;
    std::string text;
    std::vector<Bytes> messages;
    std::vector<std::uint32_t> stamps;  // each message's Timestamp: when it was dispatched
    std::uint32_t ended = 0;            // the library's clock when the call returned
    bool allocation_failed = false;
};

// PassThruReadMsgs as the export runs it, with a 0 ms time-out, its `fail_at`-th allocation
// failing (-1: none).
ReadResult read_once(std::uint32_t channel_id, long fail_at = -1) {
    static PASSTHRU_MSG msgs[4];
    std::uint32_t n = 4;
    FAILED = false;
    FAIL_AFTER = fail_at;
    const Status status = run_guarded([&] { return read_msgs(channel_id, msgs, &n, 0); });
    FAIL_AFTER = -1;
    ReadResult r;
    r.status = status;
    r.allocation_failed = FAILED;
    r.text = last_error_text();
    r.ended = timestamp_us();
    for (std::uint32_t i = 0; i < n; ++i) {
        r.messages.emplace_back(msgs[i].Data, msgs[i].Data + msgs[i].DataSize);
        r.stamps.push_back(msgs[i].Timestamp);
    }
    return r;
}

TEST(MemoryFailure, ReadKeepsTheLossReportAndTheMessages) {
    long failures = 0;
    for (long n = 0;; ++n) {
        SCOPED_TRACE(n);
        // A fresh device each time, so that the n-th allocation is the same step of the read.
        auto script = std::make_shared<test::LinkScript>();
        script->answer_requests([](const Frame& request) { return test::response_bytes(request.seq, 0); });
        const std::uint32_t device_id = register_device(Device(script->transport()));
        const std::uint32_t channel_id = register_channel(device_id, CAN, 0, 1);
        auto route = registry_lookup_channel(channel_id);
        ASSERT_TRUE(route);
        const Bytes message{0x00, 0x00, 0x07, 0xE8, static_cast<std::uint8_t>(n)};
        {
            // The interface reported 5 dropped messages, then sent one: both wait in the device.
            std::lock_guard lock(route->device->mutex);
            for (Frame& f : test::decode_all(test::concat({test::event_bytes(1, EVT_LOSS_OR_FAULT, Bytes{4, 5, 0, 0}),
                                                           test::event_bytes(1, EVT_RX_MESSAGE, message)}))) {
                dispatch_event(route->device->device, std::move(f));
            }
        }

        std::vector<ReadResult> reads;
        reads.reserve(3);
        reads.push_back(read_once(channel_id, n));
        for (int i = 0; i < 2; ++i) reads.push_back(read_once(channel_id));
        const bool failed = reads[0].allocation_failed;

        int reports = 0;
        std::vector<Bytes> delivered;
        for (const ReadResult& r : reads) {
            if (r.status == ERR_BUFFER_OVERFLOW) {
                ++reports;
                EXPECT_EQ(r.text, "device dropped 5 receive message(s): host not draining, or link too slow");
            }
            if (r.status == STATUS_NOERROR || r.status == ERR_BUFFER_OVERFLOW) {
                delivered.insert(delivered.end(), r.messages.begin(), r.messages.end());
            }
        }
        EXPECT_EQ(reports, 1) << "first read: status " << reads[0].status << ", " << reads[0].text;
        EXPECT_EQ(delivered, std::vector<Bytes>{message});
        EXPECT_EQ(close_device(device_id), STATUS_NOERROR);
        if (!failed) break;  // the read needs no more allocations
        ++failures;
    }
    EXPECT_GT(failures, 1);  // the sweep reached past the pump's own allocation
}

// Allocations failing now and then, at every step of a read in turn, while three channels
// flood: a message is delivered, or a read of its channel that ended after the message before
// it was dispatched, and no later than the one that delivers the message behind it, reports a
// loss.
TEST(MemoryFailure, FloodLosesNothingSilently) {
    auto script = std::make_shared<test::LinkScript>();
    const std::uint32_t device_id = register_device(Device(script->transport()));
    constexpr std::uint32_t EACH = 1500;
    const std::uint8_t channels[] = {1, 2, 3};
    std::vector<std::uint32_t> ids;
    for (std::uint8_t ch : channels) ids.push_back(register_channel(device_id, CAN, 0, ch));
    Bytes chunk;
    bool first = true;
    const auto flush = [&] {
        if (first) {
            script->queue_bytes(chunk);
        } else {
            script->queue_ready(chunk);
        }
        first = false;
        chunk.clear();
    };
    for (std::uint32_t i = 0; i < EACH; ++i) {
        for (std::uint8_t ch : channels) {
            Bytes data(200, static_cast<std::uint8_t>(i));
            data[0] = data[1] = 0;
            std::copy_n(reinterpret_cast<const std::uint8_t*>(&i), 4, data.begin() + 4);
            const Bytes frame = test::event_bytes(ch, EVT_RX_MESSAGE, data);
            if (chunk.size() + frame.size() > 1500) flush();
            chunk.insert(chunk.end(), frame.begin(), frame.end());
        }
    }
    flush();

    std::vector<std::uint32_t> next(ids.size(), 0);
    std::vector<std::uint32_t> last_report(ids.size(), 0);
    std::vector<std::uint32_t> dispatched(ids.size(), 0);
    std::vector<int> losses(ids.size(), 0);
    long failures = 0;
    for (long k = 0; k < 40000; ++k) {
        const std::size_t c = static_cast<std::size_t>(k) % ids.size();
        const ReadResult r = read_once(ids[c], k % 2 == 0 ? -1 : (k / 2) % 41);
        failures += r.allocation_failed ? 1 : 0;
        const bool overflow = r.status == ERR_BUFFER_OVERFLOW;
        losses[c] += overflow ? 1 : 0;
        if (overflow) last_report[c] = r.ended;
        for (std::size_t i = 0; i < r.messages.size(); ++i) {
            std::uint32_t index = 0;
            std::copy_n(r.messages[i].begin() + 4, 4, reinterpret_cast<std::uint8_t*>(&index));
            // What went between the message before and this one was lost after the message before
            // was dispatched: a read that ended since then, this one at the latest, reported it.
            if (index != next[c]) {
                EXPECT_GE(last_report[c], dispatched[c])
                    << "channel " << c + 1 << ": " << next[c] << " to " << index << " gone without a report";
            }
            next[c] = index + 1;
            dispatched[c] = r.stamps[i];
        }
        if (script->pending_reads() == 0 && std::all_of(next.begin(), next.end(), [](auto n) { return n == EACH; })) {
            break;
        }
    }
    for (std::size_t c = 0; c < ids.size(); ++c) {
        SCOPED_TRACE(c + 1);
        if (next[c] != EACH) {
            EXPECT_GT(losses[c], 0);  // the tail was lost: said so
        }
    }
    EXPECT_GT(failures, 50);  // the sweep failed allocations at every step of a read
    EXPECT_EQ(close_device(device_id), STATUS_NOERROR);
}

}  // namespace
}  // namespace zorvik
