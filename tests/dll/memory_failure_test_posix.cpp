// A host that runs out of memory while the link is read: the call may fail ("internal error"
// at the export), but no received message may go missing without the channel's loss report.
// This program's operator new can be told to fail the n-th allocation of the calling thread.
#include <gtest/gtest.h>

#include "device.hpp"
#include "events.hpp"
#include "failing_new.hpp"
#include "scripted_transport.hpp"

using test::FAIL_AFTER;
using test::FAILED;

namespace zorvik {
namespace {

using test::Bytes;

constexpr std::uint32_t MESSAGES = 6;

// Fails the n-th allocation of the pump (counting from 0); true when that allocation came.
bool pump_failing_at(long n, Device& device, ReceiveBatch& batch) {
    FAILED = false;
    FAIL_AFTER = n;
    try {
        batch = pump_until_messages(device, 1, 0, 100);
    } catch (const std::bad_alloc&) {
    }
    FAIL_AFTER = -1;
    return FAILED;
}

TEST(MemoryFailure, EveryMessageIsDeliveredOrItsLossReported) {
    long failures = 0;
    for (long n = 0;; ++n) {
        SCOPED_TRACE(n);
        auto script = std::make_shared<test::LinkScript>();
        Device device(script->transport());
        Bytes events;
        for (std::uint32_t i = 0; i < MESSAGES; ++i) {
            Bytes data(4128, 0);
            data[0] = static_cast<std::uint8_t>(i);
            events = test::concat({events, test::event_bytes(1, EVT_RX_MESSAGE, data)});
        }
        script->queue_bytes(events);

        ReceiveBatch batch;
        if (!pump_failing_at(n, device, batch)) break;  // the pump needs no more allocations
        ++failures;

        // Whatever the failed pump left comes with the next ones.
        std::vector<std::uint8_t> got;
        bool reported = false;
        for (int pump = 0; pump < 8; ++pump) {
            for (const RxMessage& m : batch.messages) got.push_back(m.frame.payload[0]);
            reported = reported || (batch.overflow && batch.loss.reason == LOSS_HOST_QUEUE);
            batch = pump_until_messages(device, 1, 0, 100);
        }
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        if (got.size() < MESSAGES) {
            EXPECT_TRUE(reported) << got.size() << " of " << MESSAGES << " messages came, unreported";
        }
    }
    EXPECT_GT(failures, 5);  // the sweep did reach into the pump's allocations
}

}  // namespace
}  // namespace zorvik
