// Decoder throughput on a stream of back-to-back frames, pushed in link-sized reads.
#include <benchmark/benchmark.h>

#include "frame.hpp"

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
}
BENCHMARK(BM_FrameDecoderPush)->Arg(12)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

