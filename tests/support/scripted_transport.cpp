#include "scripted_transport.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace zorvik::test {

namespace {

class ScriptedTransport final : public Transport {
public:
    explicit ScriptedTransport(std::shared_ptr<LinkScript> script) : script_(std::move(script)) {}
    ~ScriptedTransport() override { script_->note_dropped(); }

    std::expected<std::size_t, LinkError> write_some(std::span<const std::uint8_t> bytes,
                                                     std::uint32_t timeout_ms) override {
        if (script_->do_stall(timeout_ms)) return 0;
        if (auto w = script_->do_write(bytes); !w) return std::unexpected(std::move(w.error()));
        return bytes.size();
    }
    LinkError send_timed_out() const override { return LinkError{SCRIPTED_SEND_TIMEOUT}; }
    std::expected<std::vector<std::uint8_t>, LinkError> read(std::uint32_t timeout_ms) override {
        return script_->do_read(timeout_ms);
    }
    std::expected<std::vector<std::uint8_t>, LinkError> read_ready() override { return script_->do_read_ready(); }

private:
    std::shared_ptr<LinkScript> script_;
};

}  // namespace

Bytes frame_bytes(FrameType type, std::uint16_t seq, std::uint8_t channel, std::uint8_t command,
                  std::span<const std::uint8_t> payload) {
    return *encode_frame(type, seq, channel, command, payload);
}

Bytes response_bytes(std::uint16_t seq, std::uint8_t status, std::span<const std::uint8_t> data,
                     std::uint8_t channel, std::uint8_t command) {
    Bytes payload{status, 0, 0, 0};
    payload.insert(payload.end(), data.begin(), data.end());
    return frame_bytes(FrameType::Response, seq, channel, command, payload);
}

Bytes event_bytes(std::uint8_t channel, std::uint8_t code, std::span<const std::uint8_t> payload,
                  std::uint16_t seq) {
    return frame_bytes(FrameType::Event, seq, channel, code, payload);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<Frame> decode_all(std::span<const std::uint8_t> bytes) {
    FrameDecoder decoder;
    return decoder.push_all(bytes);
}

std::unique_ptr<Transport> LinkScript::transport() {
    return std::make_unique<ScriptedTransport>(shared_from_this());
}

void LinkScript::push_step(Step step) {
    {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    step_queued_.notify_all();
}

void LinkScript::queue_bytes(Bytes bytes) { push_step(Step{std::move(bytes), std::nullopt}); }

void LinkScript::queue_empty(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) push_step(Step{});
}

void LinkScript::queue_read_error(std::string text) { push_step(Step{{}, std::move(text)}); }
void LinkScript::queue_ready(Bytes bytes) { push_step(Step{std::move(bytes), std::nullopt, true}); }
void LinkScript::queue_ready_error(std::string text) { push_step(Step{{}, std::move(text), true}); }

void LinkScript::queue_write_error(std::string text) {
    std::lock_guard lock(mutex_);
    write_errors_.push_back(std::move(text));
}

void LinkScript::on_write(WriteHook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void LinkScript::answer_requests(Responder responder) {
    // Holds the script weakly: the hook lives inside it.
    std::weak_ptr<LinkScript> weak = weak_from_this();
    on_write([weak, responder = std::move(responder)](std::span<const std::uint8_t> bytes) {
        auto self = weak.lock();
        if (!self) return;
        for (const Frame& request : decode_all(bytes)) {
            if (auto answer = responder(request)) self->queue_bytes(std::move(*answer));
        }
    });
}

void LinkScript::wait_on_idle(std::uint32_t cap_ms) {
    std::lock_guard lock(mutex_);
    idle_cap_ = cap_ms;
}

std::vector<Bytes> LinkScript::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::vector<Frame> LinkScript::written_frames() const {
    std::vector<Frame> out;
    for (const Bytes& w : writes()) {
        auto frames = decode_all(w);
        out.insert(out.end(), std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
    }
    return out;
}

std::vector<std::uint32_t> LinkScript::read_timeouts() const {
    std::lock_guard lock(mutex_);
    return read_timeouts_;
}

std::size_t LinkScript::reads() const {
    std::lock_guard lock(mutex_);
    return read_timeouts_.size();
}

std::size_t LinkScript::ready_reads() const {
    std::lock_guard lock(mutex_);
    return ready_reads_;
}

std::size_t LinkScript::pending_reads() const {
    std::lock_guard lock(mutex_);
    return steps_.size();
}

bool LinkScript::transport_dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void LinkScript::note_dropped() {
    std::lock_guard lock(mutex_);
    dropped_ = true;
}

std::expected<void, LinkError> LinkScript::do_write(std::span<const std::uint8_t> bytes) {
    WriteHook hook;
    {
        std::lock_guard lock(mutex_);
        writes_.emplace_back(bytes.begin(), bytes.end());
        if (!write_errors_.empty()) {
            LinkError error{std::move(write_errors_.front())};
            write_errors_.pop_front();
            return std::unexpected(std::move(error));
        }
        hook = hook_;  // a copy, so the hook may replace itself
    }
    if (hook) hook(bytes);
    return {};
}

void LinkScript::stall_writes(bool on) {
    {
        std::lock_guard lock(mutex_);
        stalled_ = on;
    }
    step_queued_.notify_all();
}

std::size_t LinkScript::stalled_writes() const {
    std::lock_guard lock(mutex_);
    return stalled_writes_;
}

bool LinkScript::do_stall(std::uint32_t timeout_ms) {
    std::unique_lock lock(mutex_);
    if (!stalled_) return false;
    ++stalled_writes_;
    step_queued_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !stalled_; });
    return true;
}

std::expected<Bytes, LinkError> LinkScript::do_read(std::uint32_t timeout_ms) {
    std::unique_lock lock(mutex_);
    read_timeouts_.push_back(timeout_ms);
    if (steps_.empty() && idle_cap_) {
        const auto wait = std::chrono::milliseconds(std::min(timeout_ms, *idle_cap_));
        step_queued_.wait_for(lock, wait, [this] { return !steps_.empty(); });
    }
    if (steps_.empty()) return Bytes{};
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (step.error) return std::unexpected(LinkError{std::move(*step.error)});
    return std::move(step.bytes);
}

std::expected<Bytes, LinkError> LinkScript::do_read_ready() {
    std::lock_guard lock(mutex_);
    ++ready_reads_;
    if (steps_.empty() || !steps_.front().ready) return Bytes{};
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (step.error) return std::unexpected(LinkError{std::move(*step.error)});
    return std::move(step.bytes);
}

}  // namespace zorvik::test
