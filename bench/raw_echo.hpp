#pragma once

// The baseline of the round-trip benchmarks: a plain TCP echo on loopback, the cheapest
// request/answer exchange the machine can do, measured in the same run as ours.

#include <cstdint>
#include <thread>

namespace zorvik::bench {

class RawEcho {
public:
    RawEcho();  // listens on 127.0.0.1, an ephemeral port, and connects a client to it
    ~RawEcho();
    RawEcho(const RawEcho&) = delete;
    RawEcho& operator=(const RawEcho&) = delete;

    // Sends `size` bytes and waits until they all came back.
    void round_trip(std::size_t size);

private:
    int listener_ = -1;
    int client_ = -1;
    std::thread server_;
};

}  // namespace zorvik::bench
