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
    for (std::uint32_t i = 0; i < n; ++i) r.messages.emplace_back(msgs[i].Data, msgs[i].Data + msgs[i].DataSize);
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

}  // namespace
}  // namespace zorvik
