/*
 * Simulates the unit behind any number of links. A server opens a Link for each connection and
 * passes received bytes to receive, which decodes request frames and answers them through
 * handle_request. The server then pulls due bytes with take_output. Answers, events and close
 * markers wait in each link's queue, ordered by due time and then by insertion. Scripted rules can
 * delay, alter, replace or surround an answer, and a command's transmit runs the vehicle model.
 * Frames no request asked for go to the channel's owner or the newest link. Shared state is
 * guarded by mu_, and test-facing waits use changed_.
 */
#include "sim_core.hpp"

#include <algorithm>
#include <limits>

namespace zorvik::sim {
namespace {

// Only this many most recent bus messages are kept; the oldest is dropped once the count passes
// it.
constexpr std::size_t BUS_TRAFFIC_KEPT = 10000;

std::vector<std::uint8_t> response_bytes(const Frame& request, std::vector<std::uint8_t> payload) {
    // The answer copies the request's seq, channel and command so the host can pair them.
    return *encode_frame(FrameType::Response, request.seq, request.channel, request.command, payload);
}

}  // namespace

SimCore::SimCore(UnitState initial) : unit_(std::move(initial)) {}

SimCore::~SimCore() = default;

// ---- State and scripting ---------------------------------------------------------------------

UnitState SimCore::state() const {
    std::lock_guard lock(mu_);
    return unit_;
}

void SimCore::update(const std::function<void(UnitState&)>& change) {
    std::lock_guard lock(mu_);
    change(unit_);
}

RuleBuilder SimCore::script(std::uint8_t command) { return RuleBuilder(*this, command); }

void SimCore::install(Rule rule) {
    // A rule built with times(0) applies to nothing and is not stored.
    if (rule.uses == 0) return;
    std::lock_guard lock(mu_);
    rules_.push_back(std::move(rule));
}

void SimCore::clear_rules() {
    std::lock_guard lock(mu_);
    rules_.clear();
}

std::size_t SimCore::pending_rules() const {
    std::lock_guard lock(mu_);
    return rules_.size();
}

// Called with mu_ held. The first rule that matches the command, and the channel if the rule names
// one, wins. A copy is returned, so decrementing uses does not touch it. A rule with 2 uses is
// erased on its second match, and a negative count never changes.
std::optional<Rule> SimCore::take_rule(std::uint8_t command, std::uint8_t channel) {
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->command != command || (it->channel && *it->channel != channel)) continue;
        Rule rule = *it;
        if (it->uses > 0 && --it->uses == 0) rules_.erase(it);
        return rule;
    }
    return std::nullopt;
}

// ---- Answering -------------------------------------------------------------------------------

void SimCore::handle_request(LinkState& link, const Frame& request, Clock::time_point now) {
    // Every request is recorded before rules apply, even one answered with silence or a close, so
    // wait_for_request sees it.
    requests_.push_back({request.command, request.channel, request.seq, request.payload, link.kind,
                         link.number});
    changed_.notify_all();

    const std::optional<Rule> scripted = take_rule(request.command, request.channel);
    // With no rule, a default Rule means: run the command, answer normally, with no delay.
    const Rule rule = scripted.value_or(Rule{});
    // Everything this request produces is due no earlier than now plus the scripted delay.
    const Clock::time_point due = now + rule.delay;

    enqueue_extras(link, due, rule.before, request.seq);
    if (rule.close_link) {
        // This queues a close marker with no bytes. The before extras queued just above still go
        // out first because equal due times keep insertion order. Returning here skips both the
        // command and its answer.
        enqueue(link, due, {}, true);
        return;
    }

    CommandResult result;
    const bool run = rule.executes();
    if (run) {
        result = run_command(unit_, secrets_, link.kind, request.channel, request.command,
                             request.payload);
        if (request.command == cmd::CONNECT && result.status == status::NOERROR &&
            !result.data.empty()) {
            // A successful connect whose first reply byte names the channel makes this link its
            // owner, so events routed by channel come here.
            channel_owner_[result.data[0]] = link.number;
        }
    }

    if (!rule.no_answer) {
        // A scripted status or data replaces only its own part. With status(7) alone the command
        // does not run, so the data is empty unless execute(true) was set.
        auto payload = response_payload(rule.status.value_or(result.status),
                                        rule.data ? *rule.data : result.data);
        // Truncation only shortens: truncate(2) on a 4-byte payload leaves the status and one
        // zero, and a limit above the size changes nothing.
        if (rule.truncate_to && *rule.truncate_to < payload.size()) payload.resize(*rule.truncate_to);
        enqueue(link, due, response_bytes(request, std::move(payload)));
    }
    enqueue_extras(link, due, rule.after, request.seq);

    // A factory reset restarts the access point with its new passphrase: the TCP link drops
    // once the answer is out. The cable stays.
    if (run && request.command == cmd::FACTORY_RESET && result.status == status::NOERROR &&
        link.kind == LinkKind::Tcp) {
        // The close marker is queued after the answer at the same due time, so the answer goes out
        // before the link closes.
        enqueue(link, due, {}, true);
    }

    if (run && result.transmit && result.status == status::NOERROR) {
        // The report and the transmit are timed from the answer's due time plus the scripted tx
        // delay.
        const Clock::time_point tx_due = due + rule.tx_delay;
        const std::uint8_t tx_status = rule.tx_status.value_or(status::NOERROR);
        if (!rule.no_tx_report) {
            // The report's tag is the write request's seq; frames::event has already set the
            // event's own seq to 0.
            enqueue(link, tx_due, encode_spec(frames::tx_report(request.channel, request.seq, tx_status), 0));
        }
        // A message the unit gave up on never reached the vehicle.
        if (tx_status == status::NOERROR) transmit(*result.transmit, &link, tx_due);
    }
}

void SimCore::enqueue(LinkState& link, Clock::time_point due, std::vector<std::uint8_t> bytes,
                      bool close) {
    // Once a close is requested nothing more is queued for the link.
    if (link.close_requested) return;
    // The key pairs the due time with a rising counter, so items due together leave in the order
    // they were queued.
    link.queue.emplace(std::pair{due, ++out_order_}, OutItem{std::move(bytes), close});
    // The link's own server thread looks at the queue when it is done; others must wake it.
    if (&link != serving_ && link.wake) link.wake();
}

void SimCore::enqueue_extras(LinkState& link, Clock::time_point due,
                             const std::vector<Extra>& extras, std::uint16_t seq) {
    // FrameSpecs are encoded with the request's seq; raw byte vectors go out exactly as given.
    for (const Extra& extra : extras) {
        if (const auto* spec = std::get_if<FrameSpec>(&extra)) {
            enqueue(link, due, encode_spec(*spec, seq));
        } else {
            enqueue(link, due, std::get<std::vector<std::uint8_t>>(extra));
        }
    }
}

void SimCore::transmit(const BusMessage& msg, LinkState* link, Clock::time_point due) {
    bus_.push_back(msg);
    if (bus_.size() > BUS_TRAFFIC_KEPT) bus_.pop_front();
    auto it = unit_.channels.find(msg.channel);
    // An unknown channel still counts as bus traffic but gets no loopback and no vehicle answer.
    if (it == unit_.channels.end()) return;
    const Channel& ch = it->second;
    // The message counts as 29-bit if either the channel flags or the message's own tx flags set
    // CAN_29BIT_ID.
    const bool ext = ((ch.flags | msg.tx_flags) & CAN_29BIT_ID) != 0;
    // Loopback echoes the message back at its transmit time, and only when PARAM_LOOPBACK equals
    // 1.
    if (auto lb = ch.config.find(PARAM_LOOPBACK); lb != ch.config.end() && lb->second == 1) {
        deliver_rx(msg.channel, RxMessage{msg.data, ext}, link, due);
    }
    // Vehicle answers arrive response_time later, and each must pass the channel's filters.
    const Clock::time_point answer_due = due + response_time(unit_.vehicle, ch);
    for (const RxMessage& answer : vehicle_answer(unit_.vehicle, ch, msg.data, msg.tx_flags)) {
        if (passes_filters(ch, answer.data)) deliver_rx(msg.channel, answer, link, answer_due);
    }
}

void SimCore::deliver_rx(std::uint8_t channel, const RxMessage& msg, LinkState* link,
                         Clock::time_point due) {
    // Without a requesting link, as for periodic sends, the message goes to the channel owner or
    // the newest link. With no link open it is dropped.
    if (!link) link = route(channel);
    if (!link) return;
    enqueue(*link, due, encode_spec(frames::rx_message(channel, msg.data, msg.ext_id), 0));
}

SimCore::LinkState* SimCore::route(std::uint8_t channel) {
    // An owner entry counts only while its link is still open.
    if (auto owner = channel_owner_.find(channel); owner != channel_owner_.end()) {
        if (auto it = links_.find(owner->second); it != links_.end()) return &it->second;
    }
    // links_ is keyed by a rising number, so rbegin is the most recently opened link.
    return links_.empty() ? nullptr : &links_.rbegin()->second;
}

// Called with mu_ held from take_output, before due output is collected.
void SimCore::advance(Clock::time_point now) {
    for (const auto& [channel, ch] : unit_.channels) {
        for (const auto& [id, periodic] : ch.periodics) {
            // An interval of 0 is treated as 1 ms so the catch-up loop ends.
            const auto interval = std::chrono::milliseconds(std::max<std::uint32_t>(periodic.interval_ms, 1));
            // A periodic seen for the first time is due one interval from now, not immediately.
            auto [it, fresh] = periodic_due_.try_emplace({channel, id}, now + interval);
            // Missed sends are made up, each stamped now. With an interval of 100 ms, due 1000 and
            // now 1250, it sends three times and the next due is 1300. With due 1000 and now 5000,
            // one send moves due to 1100, which lies more than 10 intervals back, so due resets to
            // 5100.
            while (it->second <= now) {
                transmit(BusMessage{channel, periodic.data, 0, true}, nullptr, now);
                it->second += interval;
                // After a long pause (no link to serve) start again instead of catching up.
                if (now - it->second > 10 * interval) it->second = now + interval;
            }
        }
    }
    // Timers of periodics or channels that were removed from the unit state are dropped.
    std::erase_if(periodic_due_, [&](const auto& entry) {
        auto ch = unit_.channels.find(entry.first.first);
        return ch == unit_.channels.end() || !ch->second.periodics.contains(entry.first.second);
    });
}

// ---- Frames now ------------------------------------------------------------------------------

bool SimCore::emit(const FrameSpec& frame) {
    std::lock_guard lock(mu_);
    // Frames are routed by their own channel to its owner or, failing that, the newest link.
    LinkState* link = route(frame.channel);
    if (!link) return false;
    enqueue(*link, Clock::now(), encode_spec(frame, 0));
    return true;
}

bool SimCore::emit_raw(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mu_);
    // Raw bytes carry no channel, so they are routed as channel 0.
    LinkState* link = route(0);
    if (!link) return false;
    enqueue(*link, Clock::now(), std::move(bytes));
    return true;
}

bool SimCore::emit_event(std::uint8_t channel, std::uint8_t code, std::uint16_t seq,
                         std::vector<std::uint8_t> payload) {
    return emit(frames::event(channel, code, seq, std::move(payload)));
}

bool SimCore::emit_rx(std::uint8_t channel, std::vector<std::uint8_t> data, bool ext_id) {
    return emit(frames::rx_message(channel, std::move(data), ext_id));
}

bool SimCore::emit_loss(std::uint8_t channel, std::uint16_t lost, bool fifo_overrun) {
    return emit(frames::loss(channel, lost, fifo_overrun));
}

bool SimCore::emit_abandoned(std::uint8_t channel, std::uint8_t code, std::uint8_t pair_index) {
    return emit(frames::abandoned(channel, code, pair_index));
}

bool SimCore::emit_bus_fault(std::uint8_t channel, std::uint8_t kind, std::uint8_t value1,
                             std::uint8_t value2) {
    return emit(frames::bus_fault(channel, kind, value1, value2));
}

bool SimCore::emit_bus_fault_cleared(std::uint8_t channel, std::uint8_t kind) {
    return emit(frames::bus_fault_cleared(channel, kind));
}

bool SimCore::emit_tx_report(std::uint8_t channel, std::uint16_t tag, std::uint8_t status) {
    return emit(frames::tx_report(channel, tag, status));
}

// ---- Flood -----------------------------------------------------------------------------------

void SimCore::start_flood(FloodOptions options) {
    std::lock_guard lock(mu_);
    // The frame is encoded once here; only numbered floods re-encode each frame in take_flood.
    flood_.frame = encode_spec(frames::rx_message(options.channel, options.data, options.ext_id), 0);
    flood_.options = std::move(options);
    flood_.started = Clock::now();
    flood_.active = true;
    flood_sent_ = 0;
    // Waking the target link lets its server start sending without waiting for its next timeout.
    if (LinkState* link = route(flood_.options.channel); link && link->wake) link->wake();
}

void SimCore::stop_flood() {
    std::lock_guard lock(mu_);
    flood_.active = false;
}

bool SimCore::flooding() const {
    std::lock_guard lock(mu_);
    return flood_.active;
}

std::uint64_t SimCore::flood_sent() const {
    std::lock_guard lock(mu_);
    return flood_sent_;
}

void SimCore::take_flood(LinkState& link, std::vector<std::uint8_t>& out, std::size_t max_bytes,
                         Clock::time_point now) {
    if (!flood_.active || route(flood_.options.channel) != &link) return;
    const FloodOptions& o = flood_.options;
    std::uint64_t allowed = std::numeric_limits<std::uint64_t>::max();
    if (o.frames_per_second > 0) {
        const double elapsed = std::chrono::duration<double>(now - flood_.started).count();
        // The number of frames allowed so far is elapsed seconds times the rate, plus one so the
        // first frame goes out at once. At 1000 frames per second and 2.5 ms elapsed, 3 frames are
        // allowed.
        allowed = static_cast<std::uint64_t>(elapsed * o.frames_per_second) + 1;
    }
    if (o.count > 0) allowed = std::min(allowed, o.count);
    std::vector<std::uint8_t> data;
    // The byte limit is checked before each insert, so out may pass max_bytes by up to one frame.
    while (flood_sent_ < allowed && out.size() < max_bytes) {
        if (o.numbered) {
            data = o.data;
            // Numbered frames are padded to 8 bytes, and bytes 4 to 7 hold the index low byte
            // first. Index 258 gives 02 01 00 00.
            if (data.size() < 8) data.resize(8, 0);
            const auto index = static_cast<std::uint32_t>(flood_sent_);
            for (int i = 0; i < 4; ++i) data[4 + i] = static_cast<std::uint8_t>(index >> (8 * i));
            auto frame = encode_spec(frames::rx_message(o.channel, data, o.ext_id), 0);
            out.insert(out.end(), frame.begin(), frame.end());
        } else {
            out.insert(out.end(), flood_.frame.begin(), flood_.frame.end());
        }
        ++flood_sent_;
    }
    // A flood with a count ends by itself once that many frames are sent.
    if (o.count > 0 && flood_sent_ >= o.count) flood_.active = false;
}

Clock::time_point SimCore::flood_due(const LinkState& link, Clock::time_point now) const {
    if (!flood_.active) return Clock::time_point::max();
    auto owner = channel_owner_.find(flood_.options.channel);
    // This repeats route()'s choice in a const form: the channel owner if its link is open,
    // otherwise the newest link.
    const bool ours = (owner != channel_owner_.end() && links_.contains(owner->second))
                          ? owner->second == link.number
                          : !links_.empty() && links_.rbegin()->first == link.number;
    if (!ours) return Clock::time_point::max();
    // An unpaced flood is always due at once.
    if (flood_.options.frames_per_second <= 0) return now;
    // The next paced frame is due at start plus sent frames divided by the rate. With 5 frames
    // sent at 1000 per second, that is start plus 5 ms.
    const auto offset = std::chrono::duration<double>(static_cast<double>(flood_sent_) /
                                                      flood_.options.frames_per_second);
    return flood_.started + std::chrono::duration_cast<Clock::duration>(offset);
}

// ---- Records ---------------------------------------------------------------------------------

std::vector<RequestRecord> SimCore::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void SimCore::clear_requests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

bool SimCore::wait_for_request(std::uint8_t command, std::chrono::milliseconds timeout,
                               std::size_t count) const {
    std::unique_lock lock(mu_);
    // Matching requests recorded before the call count too; clear_requests resets the tally.
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) {
                   return r.command == command;
               })) >= count;
    });
}

std::vector<BusMessage> SimCore::bus_traffic() const {
    std::lock_guard lock(mu_);
    return {bus_.begin(), bus_.end()};
}

void SimCore::clear_bus_traffic() {
    std::lock_guard lock(mu_);
    bus_.clear();
}

// ---- Links -----------------------------------------------------------------------------------

void SimCore::close_link() {
    std::lock_guard lock(mu_);
    for (auto& [number, link] : links_) {
        // Queued output, including pending answers, is discarded and each server is woken to act
        // on the close.
        link.close_requested = true;
        link.queue.clear();
        if (link.wake) link.wake();
    }
}

void SimCore::pause_reading(bool paused) {
    std::lock_guard lock(mu_);
    // Servers are woken so they notice the change in pausing at once.
    reading_paused_ = paused;
    for (auto& [number, link] : links_) {
        if (link.wake) link.wake();
    }
}

bool SimCore::link_open() const {
    std::lock_guard lock(mu_);
    return !links_.empty();
}

std::uint64_t SimCore::links_opened() const {
    std::lock_guard lock(mu_);
    return links_opened_;
}

bool SimCore::wait_for_link(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return !links_.empty(); });
}

std::unique_ptr<SimCore::Link> SimCore::open_link(LinkKind kind, std::function<void()> wake) {
    std::lock_guard lock(mu_);
    // Link numbers start at 1 and are never reused, so an old owner entry cannot match a newer
    // link.
    const std::uint64_t number = ++links_opened_;
    LinkState& state = links_[number];
    state.number = number;
    state.kind = kind;
    state.wake = std::move(wake);
    // Wakes wait_for_link.
    changed_.notify_all();
    return std::unique_ptr<Link>(new Link(*this, number, kind));
}

void SimCore::detach(std::uint64_t number) {
    std::lock_guard lock(mu_);
    // channel_owner_ entries may still name this number; route and flood_due ignore them once the
    // link is gone.
    links_.erase(number);
    changed_.notify_all();
}

SimCore::Link::~Link() { core_.detach(number_); }

void SimCore::Link::receive(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(core_.mu_);
    auto it = core_.links_.find(number_);
    // After a close, received bytes are discarded without being decoded.
    if (it == core_.links_.end() || it->second.close_requested) return;
    LinkState& link = it->second;
    // serving_ marks this link so enqueue does not wake the thread that is already inside it.
    core_.serving_ = &link;
    // All requests decoded from one batch share the same now.
    const Clock::time_point now = Clock::now();
    for (const Frame& frame : link.decoder.push_all(bytes)) {
        // Only request frames are answered; other decoded frames are dropped.
        if (frame.frame_type == FrameType::Request) core_.handle_request(link, frame, now);
    }
    core_.serving_ = nullptr;
}

void SimCore::Link::take_output(std::vector<std::uint8_t>& out, std::size_t max_bytes) {
    std::lock_guard lock(core_.mu_);
    auto it = core_.links_.find(number_);
    if (it == core_.links_.end()) return;
    LinkState& link = it->second;
    core_.serving_ = &link;
    const Clock::time_point now = Clock::now();
    // Due periodic messages are queued before the output is collected, so they can leave in this
    // batch.
    core_.advance(now);
    bool due_left = false;
    while (!link.close_requested && !link.queue.empty()) {
        auto item = link.queue.begin();
        // The queue is sorted by due time, so the first item not yet due ends the batch.
        if (item->first.first > now) break;
        // The close marker stops the link: items queued after it are dropped, and no flood
        // follows.
        if (item->second.close) {
            link.close_requested = true;
            link.queue.clear();
            break;
        }
        // An item that would overflow max_bytes waits for the next batch unless out is empty, so a
        // single large item still goes out whole.
        if (!out.empty() && out.size() + item->second.bytes.size() > max_bytes) {
            due_left = true;
            break;
        }
        out.insert(out.end(), item->second.bytes.begin(), item->second.bytes.end());
        link.queue.erase(item);
    }
    // Answers first: the flood only fills what is left of the batch.
    if (!link.close_requested && !due_left) core_.take_flood(link, out, max_bytes, now);
    core_.serving_ = nullptr;
}

bool SimCore::Link::close_requested() const {
    std::lock_guard lock(core_.mu_);
    auto it = core_.links_.find(number_);
    // A detached link reports itself as closed.
    return it == core_.links_.end() || it->second.close_requested;
}

bool SimCore::Link::reading_paused() const {
    std::lock_guard lock(core_.mu_);
    return core_.reading_paused_;
}

Clock::time_point SimCore::Link::next_due() const {
    std::lock_guard lock(core_.mu_);
    auto it = core_.links_.find(number_);
    const Clock::time_point now = Clock::now();
    // A closed or detached link is due now so its server acts on it at once.
    if (it == core_.links_.end() || it->second.close_requested) return now;
    const LinkState& link = it->second;
    Clock::time_point due = core_.flood_due(link, now);
    if (!link.queue.empty()) due = std::min(due, link.queue.begin()->first.first);
    for (const auto& [channel, ch] : core_.unit_.channels) {
        for (const auto& [id, periodic] : ch.periodics) {
            auto p = core_.periodic_due_.find({channel, id});
            // A periodic with no timer yet counts as due now, so take_output runs advance and sets
            // its timer.
            due = std::min(due, p == core_.periodic_due_.end() ? now : p->second);
        }
    }
    return due;
}

}  // namespace zorvik::sim
