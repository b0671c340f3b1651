// Decoder throughput on a stream of back-to-back frames, pushed in link-sized reads; and what
// hostile streams cost it: work per input byte, and how long they keep frames from coming out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include "crc32.hpp"
#include "frame.hpp"
#include "hostile_frames.hpp"

namespace {

void BM_FrameDecoderPush(benchmark::State& state) {
    const std::size_t payload_size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> payload(payload_size);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> stream;
    std::uint16_t seq = 0;
    while (stream.size() < (1u << 20)) {
        auto f = zorvik::encode_frame(zorvik::FrameType::Event, ++seq, 1, 0xE0, payload);
        stream.insert(stream.end(), f->begin(), f->end());
    }
    const std::size_t read_size = 1500;  // one TCP read
    std::vector<zorvik::Frame> frames;
    std::size_t decoded = 0;
    for (auto _ : state) {
        zorvik::FrameDecoder decoder;
        for (std::size_t at = 0; at < stream.size(); at += read_size) {
            frames.clear();
            decoder.push(std::span(stream).subspan(at, std::min(read_size, stream.size() - at)), frames);
            decoded += frames.size();
        }
        benchmark::DoNotOptimize(frames.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kIsRate);
    // The baseline of the same run: the bitwise CRC alone over the same bytes, best of five.
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(zorvik::crc32(stream));
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["crc_alone_B/s"] = static_cast<double>(stream.size()) / best;
}
BENCHMARK(BM_FrameDecoderPush)->Arg(12)->Arg(4096)->Unit(benchmark::kMillisecond);

using zorvik::FrameDecoder;
using Bytes = std::vector<std::uint8_t>;

Bytes hostile_stream(std::int64_t which) {
    switch (which) {
        case 0: return zorvik::test::crc_bomb();
        case 1: return zorvik::test::cut_head_chain(20);
        case 2: return zorvik::test::cut_head_chain(140);
        default: return zorvik::test::heads_before_a_bomb(1300, 43000);
    }
}

// A hostile stream that arrives all at once at t = 0, decoded in pieces of range(1) bytes; then,
// as a host waiting on the link does, a resume every 50 ms of simulated time while frames are
// held or work is left. `work_per_byte` is the decoder's own work count over the stream's size;
// `deaf_s` the simulated time until the last frame came out. range(0): 0 the CRC bomb, 1 twenty
// heads cut short each with a frame behind, 2 a hundred and forty of them, 3 1,300 stubs of
// heads before a 43 KB bomb.
void BM_DecoderHostileStream(benchmark::State& state) {
    const Bytes stream = hostile_stream(state.range(0));
    const auto piece = static_cast<std::size_t>(state.range(1));
    double work_per_byte = 0, deaf_s = 0, frames = 0, cpu_ns = 0;
    for (auto _ : state) {
        FrameDecoder decoder;
        const FrameDecoder::Clock::time_point t0{};
        auto now = t0;
        std::vector<zorvik::Frame> out;
        const std::clock_t cpu0 = std::clock();
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            decoder.push(std::span(stream).subspan(at, std::min(piece, stream.size() - at)), out, now);
        }
        auto last_out = out.empty() ? t0 : now;
        while ((decoder.pending() || decoder.holding()) && now - t0 < std::chrono::seconds(600)) {
            const std::size_t before = out.size();
            if (!decoder.pending()) now += std::chrono::milliseconds(50);
            decoder.resume(out, now);
            if (out.size() > before) last_out = now;
        }
        cpu_ns += 1e9 * static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
        work_per_byte += static_cast<double>(decoder.work()) / static_cast<double>(stream.size());
        deaf_s += std::chrono::duration<double>(last_out - t0).count();
        frames += static_cast<double>(out.size());
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(stream.size());
    state.counters["work_per_byte"] = work_per_byte / runs;
    state.counters["cpu_ns_per_byte"] = cpu_ns / runs / static_cast<double>(stream.size());
    state.counters["deaf_s"] = deaf_s / runs;
    state.counters["frames"] = frames / runs;
}
BENCHMARK(BM_DecoderHostileStream)
    ->ArgNames({"stream", "piece"})
    ->ArgsProduct({{0, 1, 2, 3}, {1500, 1024, 64}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A 4,128-byte receive event whose data hold a valid 10-byte response; the link stalls `range(0)`
// ms after its first 1,500 bytes while the host looks every 50 ms; range(1) is the decoder's hold
// (that of serial or of TCP). `message` is 1 when the
// message came out whole, `forged` counts frames that came out of its data.
void BM_DecoderStallInsideAMessage(benchmark::State& state) {
    Bytes data(4128, 0x33);
    const Bytes inner = *zorvik::encode_frame(zorvik::FrameType::Response, 7, 0, 0x06, Bytes{0, 0, 0, 0, 1, 0});
    std::copy(inner.begin(), inner.end(), data.begin() + 16);
    const Bytes stream = *zorvik::encode_frame(zorvik::FrameType::Event, 0, 1, 0xE0, data);
    const auto stall = std::chrono::milliseconds(state.range(0));
    double message = 0, forged = 0;
    for (auto _ : state) {
        FrameDecoder decoder;
        decoder.set_hold(std::chrono::milliseconds(state.range(1)));
        const FrameDecoder::Clock::time_point t0{};
        std::vector<zorvik::Frame> out;
        decoder.push(std::span(stream).first(1500), out, t0);
        for (auto now = t0; now < t0 + stall; now += std::chrono::milliseconds(50)) decoder.resume(out, now);
        decoder.push_all(std::span(stream).subspan(1500), out, t0 + stall);
        for (const auto& f : out) (f.length == data.size() ? message : forged) += 1;
    }
    state.counters["message"] = message / static_cast<double>(state.iterations());
    state.counters["forged"] = forged / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DecoderStallInsideAMessage)
    ->ArgNames({"stall_ms", "hold_ms"})
    ->ArgsProduct({{500, 1200, 1600}, {FrameDecoder::SERIAL_HOLD.count(), FrameDecoder::TCP_HOLD.count()}})
    ->Iterations(1);

}  // namespace
