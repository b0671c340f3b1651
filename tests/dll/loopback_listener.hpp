#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zorvik::test {

// The far end of one accepted loopback connection, playing the interface.
class LoopbackPeer {
public:
    explicit LoopbackPeer(std::uintptr_t socket) : socket_(socket) {}
    ~LoopbackPeer();  // closes the connection (FIN)
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    bool send_all(std::span<const std::uint8_t> bytes);
    // Collects bytes until `n` have come or `within` has passed.
    std::vector<std::uint8_t> receive(std::size_t n, std::chrono::milliseconds within);

private:
    std::uintptr_t socket_;
};

// A listening TCP socket on 127.0.0.1 with an ephemeral port.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool listening() const;
    std::uint16_t port() const { return port_; }
    // Waits up to 5 s for one connection; null when none came.
    std::unique_ptr<LoopbackPeer> accept();
    // Stops listening; connects to the port are refused from then on.
    void close();

private:
    std::uintptr_t socket_;
    std::uint16_t port_ = 0;
};

}  // namespace zorvik::test
