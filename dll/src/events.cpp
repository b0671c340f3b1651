#include "events.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "device.hpp"
#include "forever.hpp"

namespace zorvik {

namespace {

// 0xE4 kinds that report lost messages rather than a bus fault.
constexpr std::uint8_t KIND_DEVICE_LOSS = 4;
constexpr std::uint8_t KIND_ISO15765_ABANDON = 5;
// Error counters of the CAN controller: one clear ends both states.
constexpr std::uint8_t KIND_BUS_OFF = 1;
constexpr std::uint8_t KIND_ERROR_PASSIVE = 2;
constexpr std::uint8_t KIND_TP20_FAILURE = 3;

bool is_can_error_state(std::uint8_t kind) { return kind == KIND_BUS_OFF || kind == KIND_ERROR_PASSIVE; }

void note_loss(ChannelState& state, LossRecord record) {
    state.overflow = true;
    // The first loss since the last pump is the one reported.
    if (state.loss.reason == LOSS_NONE) state.loss = record;
}

void on_rx_message(Device& device, Frame&& frame) {
    ++device.event_counter;
    const std::uint8_t channel = frame.channel;
    try {
        ChannelState& state = device.channels[channel];
        state.last_rx = device.event_counter;
        const std::size_t limit = device.reading == channel ? device.reading_limit : RX_QUEUE_LIMIT;
        if (state.queue.size() >= limit) {
            state.queue.pop_front();  // the oldest goes, never the newest
            note_loss(state, LossRecord{LOSS_HOST_QUEUE, 0, 0});
        }
        const bool marked = (frame.seq & 1) != 0;
        const auto copy = state.copies.take(frame.payload, marked);
        const bool ext_id = marked || copy.value_or(false);
        state.queue.push_back(RxMessage{std::move(frame), timestamp_us(), ext_id, copy.has_value()});
    } catch (const std::bad_alloc&) {
        // The message is gone; the host must hear of it. Without memory for the channel's
        // state the mark waits in the device until a pump takes it.
        if (auto it = device.channels.find(channel); it != device.channels.end()) {
            note_loss(it->second, LossRecord{LOSS_HOST_QUEUE, 0, 0});
        } else {
            device.lost_without_state[channel] = true;
        }
        throw;
    }
}

// A loss on a channel that may have no receive state yet. Without memory for one the mark
// waits in the device until a pump takes it: the report itself is never lost.
void note_loss_on(Device& device, std::uint8_t channel, LossRecord record) {
    try {
        note_loss(device.channels[channel], record);
    } catch (const std::bad_alloc&) {
        device.lost_without_state[channel] = true;
    }
}

void on_loss_or_fault(Device& device, const Frame& frame) {
    const auto& p = frame.payload;
    if (p.size() < 4) return;
    const std::uint8_t kind = p[0];
    if (kind == KIND_DEVICE_LOSS) {
        const std::uint8_t reason = (p[3] & 0x02) ? LOSS_CAN_FIFO : LOSS_DEVICE_DROPPED;
        note_loss_on(device, frame.channel, LossRecord{reason, 0, get_u16(p, 1)});
    } else if (kind == KIND_ISO15765_ABANDON) {
        note_loss_on(device, frame.channel, LossRecord{LOSS_ISO15765_ABANDONED, p[1], p[2]});
    } else if ((p[3] & 0x01) == 0) {
        ++device.event_counter;
        device.faults[frame.channel] = BusFault{device.event_counter, timestamp_us(), kind, p[1], p[2]};
    } else if (is_can_error_state(kind)) {
        // The controller's error state is one per bus, whichever channel reported it.
        std::erase_if(device.faults, [](const auto& entry) { return is_can_error_state(entry.second.kind); });
    } else {
        device.faults.erase(frame.channel);
    }
}

void on_tx_report(Device& device, const Frame& frame) {
    const auto& p = frame.payload;
    if (p.size() < 4) return;
    device.tx_reports[frame.channel] = TxReport{get_u16(p, 0), p[2]};
    if (p[2] != 0) {
        // Also for a write that did not wait for its report: a message that never went out
        // has no copy to come.
        if (auto it = device.channels.find(frame.channel); it != device.channels.end()) {
            it->second.copies.transmission_failed(get_u16(p, 0));
        }
    }
}

// One look at the link, every frame to the dispatch. A read failure comes back latched.
std::expected<bool, std::string> read_and_dispatch(Device& device, std::uint32_t slice_ms, std::size_t room) {
    return device.read_frames(slice_ms, room, [&device](Frame& f) { dispatch_event(device, std::move(f)); });
}

std::size_t queued(const Device& device, std::uint8_t channel) {
    auto it = device.channels.find(channel);
    return it == device.channels.end() ? 0 : it->second.queue.size();
}

// The channel a pump reads may hold, until the pump ends, what the read asked for on top of the
// usual bound.
class ReadingChannel {
public:
    ReadingChannel(Device& device, std::uint8_t channel, std::size_t want) : device_(device) {
        device.reading = channel;
        device.reading_limit = RX_QUEUE_LIMIT + std::min<std::size_t>(want, SIZE_MAX - RX_QUEUE_LIMIT);
    }
    ~ReadingChannel() { device_.reading.reset(); }
    ReadingChannel(const ReadingChannel&) = delete;
    ReadingChannel& operator=(const ReadingChannel&) = delete;

private:
    Device& device_;
};

const char* abandon_text(std::uint8_t code) {
    switch (code) {
        case 1: return "consecutive frame never came (N_Cr)";
        case 2: return "consecutive frame out of sequence";
        case 3: return "too long, or previous message unread";
        default: return nullptr;
    }
}

}  // namespace

void dispatch_event(Device& device, Frame frame) {
    if (frame.frame_type != FrameType::Event) return;
    switch (frame.command) {
        case EVT_RX_MESSAGE: on_rx_message(device, std::move(frame)); break;
        case EVT_LOSS_OR_FAULT: on_loss_or_fault(device, frame); break;
        case EVT_TX_REPORT: on_tx_report(device, frame); break;
        default: break;
    }
}

void report_lost_heads(Device& device) {
    const auto lost = device.decoder.take_lost_heads();
    for (std::size_t channel = 0; channel < lost.size(); ++channel) {
        // No record: the read words it as a bare loss, since no queue overflowed.
        if (lost[channel]) note_loss_on(device, static_cast<std::uint8_t>(channel), LossRecord{});
    }
}

std::size_t receive_room(const Device& device) {
    std::size_t fullest = 0;
    for (const auto& [channel, state] : device.channels) fullest = std::max(fullest, state.queue.size());
    return fullest >= RX_QUEUE_LIMIT ? 0 : RX_QUEUE_LIMIT - fullest;
}

bool has_messages(const Device& device, std::uint8_t channel) {
    if (device.lost_without_state[channel]) return true;
    auto it = device.channels.find(channel);
    return it != device.channels.end() && (!it->second.queue.empty() || it->second.overflow);
}

ReceiveBatch pump_until_messages(Device& device, std::uint8_t channel, std::uint32_t timeout_ms,
                                 std::size_t max) {
    ReceiveBatch batch;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (device.link_error) {
        batch.link_error = *device.link_error;
    } else {
        // Bytes are taken in only for the channel being read, as far as its queue may hold
        // during this read: a channel the host does not read loses its oldest messages (and
        // says so), as it would by waiting, but never holds back the link for the others.
        const ReadingChannel reading(device, channel, max);
        while (!device.closed->load()) {
            const auto now = Clock::now();
            const bool out_of_time = now >= deadline;
            const bool had = has_messages(device, channel);
            const std::size_t room = device.reading_limit - std::min(device.reading_limit, queued(device, channel));
            // With messages in hand only what is already waiting is read before returning them,
            // and only when one more read could not overfill the queue.
            if (had && !device.room_for_a_read(room)) break;
            auto more = read_and_dispatch(device, had ? 0 : read_slice(deadline, now), room);
            if (!more) {
                batch.link_error = std::move(more.error());
                break;
            }
            // Up to `max` decoded during the call go out with it; a read never waits to fill it.
            if (has_messages(device, channel) && (!*more || out_of_time || queued(device, channel) >= max)) break;
            if (out_of_time) break;
        }
    }

    auto it = device.channels.find(channel);
    std::size_t n = 0;
    if (it != device.channels.end()) {
        // The one allocation comes first: should it fail, the queue and the loss state are as
        // they were.
        n = std::min(it->second.queue.size(), max);
        batch.messages.reserve(n);
    }
    if (std::exchange(device.lost_without_state[channel], false)) {
        batch.overflow = true;
        batch.loss = LossRecord{LOSS_HOST_QUEUE, 0, 0};
    }
    if (it == device.channels.end()) return batch;
    ChannelState& state = it->second;
    batch.overflow = std::exchange(state.overflow, false) || batch.overflow;
    const LossRecord loss = std::exchange(state.loss, LossRecord{});
    if (loss.reason != LOSS_NONE) batch.loss = loss;
    const auto end = state.queue.begin() + static_cast<std::ptrdiff_t>(n);
    batch.messages.insert(batch.messages.end(), std::make_move_iterator(state.queue.begin()),
                          std::make_move_iterator(end));
    state.queue.erase(state.queue.begin(), end);
    return batch;
}

std::expected<std::uint8_t, RequestError> await_tx_report(Device& device, std::uint8_t channel,
                                                          std::uint16_t tag,
                                                          std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto it = device.tx_reports.find(channel); it != device.tx_reports.end() && it->second.tag == tag) {
            const std::uint8_t status = it->second.status;
            device.tx_reports.erase(it);
            return status;
        }
        if (device.link_error) return std::unexpected(RequestError::link(*device.link_error));
        if (device.closed->load()) return std::unexpected(RequestError::closed());
        const auto now = Clock::now();
        if (now >= deadline) return std::unexpected(RequestError::no_answer());
        if (auto read = read_and_dispatch(device, read_slice(deadline, now), receive_room(device)); !read) {
            return std::unexpected(RequestError::link(std::move(read.error())));
        }
    }
}

std::optional<BusFault> current_fault(const Device& device, std::uint8_t channel) {
    const auto end = device.faults.end();
    const auto wide = device.faults.find(0);
    if (channel == 0) return wide == end ? std::nullopt : std::optional(wide->second);
    const auto own = device.faults.find(channel);
    if (own == end) return wide == end ? std::nullopt : std::optional(wide->second);
    if (wide == end || own->second.counter >= wide->second.counter) return own->second;
    return wide->second;
}

bool fault_is_newer(const Device& device, std::uint8_t channel) {
    const auto fault = current_fault(device, channel);
    if (!fault) return false;
    auto it = device.channels.find(channel);
    return it == device.channels.end() || it->second.last_rx < fault->counter;
}

ShortText loss_text(const LossRecord& loss) {
    ShortText text;
    const auto put = [&text]<typename... Args>(fmt::format_string<Args...> pattern, Args&&... args) {
        const auto end = fmt::format_to_n(text.bytes.data(), text.bytes.size(), pattern, std::forward<Args>(args)...);
        text.size = static_cast<std::size_t>(end.out - text.bytes.data());
    };
    switch (loss.reason) {
        case LOSS_HOST_QUEUE:
            put("messages lost before they could be delivered: channel not read in time");
            break;
        case LOSS_DEVICE_DROPPED:
            put("device dropped {} receive message(s): host not draining, or link too slow", loss.count);
            break;
        case LOSS_CAN_FIFO:
            put("CAN controller receive FIFO overran {} time(s): frames lost in the device", loss.count);
            break;
        case LOSS_ISO15765_ABANDONED: {
            const unsigned pair = (loss.count & 0xFFu) + 1;
            if (const char* why = abandon_text(loss.detail)) {
                put("ISO 15765 receive abandoned, pair {}: {}", pair, why);
            } else {
                put("ISO 15765 receive abandoned, pair {}: reason 0x{:02X}", pair, loss.detail);
            }
            break;
        }
        default:
            break;  // no loss: the caller words a bare overflow itself
    }
    return text;
}

std::string bus_fault_text(const BusFault& fault) {
    switch (fault.kind) {
        case KIND_BUS_OFF:
            return fmt::format("the device reported CAN bus-off (transmit errors {}, receive errors {})",
                               fault.value1, fault.value2);
        case KIND_ERROR_PASSIVE:
            return fmt::format("the device reported CAN error-passive (transmit errors {}, receive errors {})",
                               fault.value1, fault.value2);
        case KIND_TP20_FAILURE:
            return fmt::format("the device reported a TP2.0 failure (reason {}, channel state {})", fault.value1,
                               fault.value2);
        default:
            return fmt::format("the device reported bus error kind 0x{:02X} ({}, {})", fault.kind, fault.value1,
                               fault.value2);
    }
}

std::uint32_t timestamp_us() {
    // Set by the first call, not at load: nothing of the library runs before it is used.
    constinit static Forever<Clock::time_point> TIME_BASE;
    const Clock::time_point base = TIME_BASE.get([] { return Clock::now(); });
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - base).count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsed) / 1000 + 1);
}

}  // namespace zorvik
