// zorvik_sim: the simulated ZORVIK VANTREL as a program, for trying the library (or a Windows
// build under Wine) without the hardware.
//
//   zorvik_sim --listen 127.0.0.1:0 --pty --pty-link /tmp/zorvik-com7 --mode wifi
//   zorvik_sim --listen 127.0.0.1:0 --obd-protocol iso9141     # a car with its OBD on the K-line
//
// prints "listening on 127.0.0.1:45678" and "pty /dev/pts/7" (one line each, flushed) and
// serves until SIGINT or SIGTERM, or until standard input ends with --until-stdin-eof.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pty_server.hpp"
#include "sim_core.hpp"
#include "tcp_server.hpp"

namespace {

using namespace zorvik::sim;

// Printed to standard output for --help, and to standard error with exit status 2 when the
// arguments do not parse.
constexpr std::string_view USAGE =
    "usage: zorvik_sim [--listen HOST:PORT] [--pty] [--pty-link PATH] [--mode usb|wifi]\n"
    "                  [--can-echo] [--obd-protocol NAME] [--until-stdin-eof] | --help\n"
    "  --listen HOST:PORT   serve TCP (port 0: any free port; IPv6 as [addr]:port)\n"
    "  --pty                serve a pseudo-terminal as the USB serial port\n"
    "  --pty-link PATH      also make PATH a symlink to the pty (implies --pty)\n"
    "  --mode usb|wifi      the unit's mode at start (default wifi)\n"
    "  --can-echo           CAN channels echo every frame from its id + 8\n"
    "  --obd-protocol NAME  the one protocol the vehicle answers OBD requests and inits on:\n"
    "                       iso15765-11bit (the default, 500 kbit/s), iso15765-29bit\n"
    "                       (500 kbit/s), iso9141 or iso14230; its other buses stay silent\n"
    "  --until-stdin-eof    stop when standard input ends\n";

// The parsed command line; parse_args refuses it when neither listen nor pty ends up set.
struct Options {
    std::optional<std::pair<std::string, std::uint16_t>> listen;
    bool pty = false;
    std::string pty_link;
    Mode mode = Mode::Wifi;
    bool can_echo = false;
    ObdProtocol obd_protocol = ObdProtocol::Iso15765_11bit;
    bool until_stdin_eof = false;
};

std::optional<std::pair<std::string, std::uint16_t>> parse_listen(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The port text must parse completely: "80x" leaves end short and is refused, as is a value
    // above 65535 before the narrowing cast, or an empty host.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || host.empty()) {
        return std::nullopt;
    }
    return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

// An unknown option, a bad value, or a value-taking option given last with nothing after it fails
// the whole parse; a repeated option overwrites the earlier value.
std::optional<Options> parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--listen" && has_value) {
            o.listen = parse_listen(argv[++i]);
            if (!o.listen) return std::nullopt;
        } else if (arg == "--pty") {
            o.pty = true;
        } else if (arg == "--pty-link" && has_value) {
            // The link implies the pty, so --pty-link alone satisfies the final check.
            o.pty = true;
            o.pty_link = argv[++i];
        } else if (arg == "--mode" && has_value) {
            const std::string_view mode = argv[++i];
            if (mode == "usb") {
                o.mode = Mode::Usb;
            } else if (mode == "wifi") {
                o.mode = Mode::Wifi;
            } else {
                return std::nullopt;
            }
        } else if (arg == "--can-echo") {
            o.can_echo = true;
        } else if (arg == "--obd-protocol" && has_value) {
            const auto protocol = obd_protocol_named(argv[++i]);
            if (!protocol) return std::nullopt;
            o.obd_protocol = *protocol;
        } else if (arg == "--until-stdin-eof") {
            o.until_stdin_eof = true;
        } else {
            return std::nullopt;
        }
    }
    // With neither a TCP address nor a pty there would be nothing to serve.
    if (!o.listen && !o.pty) return std::nullopt;
    return o;
}

// Blocks until SIGINT/SIGTERM arrives (or standard input ends, when asked to).
void wait_for_end(int signal_fd, bool until_stdin_eof) {
    for (;;) {
        // A negative descriptor makes poll skip that entry, so without --until-stdin-eof only
        // signals are watched.
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {until_stdin_eof ? STDIN_FILENO : -1, POLLIN, 0}};
        // An interrupted poll is retried; any other poll failure ends the wait as a signal would.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The signal itself is never read from the descriptor; its arrival is enough.
        if (fds[0].revents) return;
        if (fds[1].revents) {
            char buf[4096];
            // Whatever arrives on standard input is discarded; only its end, or a read failure
            // other than EINTR, stops the wait.
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0 && !(n < 0 && errno == EINTR)) return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // --help anywhere wins, even alongside arguments that would not parse.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help") {
            fmt::print("{}", USAGE);
            return 0;
        }
    }
    const auto options = parse_args(argc, argv);
    if (!options) {
        fmt::print(stderr, "{}", USAGE);
        return 2;
    }

    // Signals are taken through a descriptor; the server threads inherit the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // SIGPIPE is blocked but then taken out of the set handed to signalfd, so a write to a closed
    // peer fails with EPIPE instead of killing the process, and does not end the wait.
    sigaddset(&signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    sigdelset(&signals, SIGPIPE);
    const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        fmt::print(stderr, "zorvik_sim: signalfd failed\n");
        return 1;
    }

    // The options only seed the start state; SimCore holds it from here on and both servers share
    // it.
    UnitState initial;
    initial.mode = options->mode;
    initial.vehicle.can_echo = options->can_echo;
    initial.vehicle.obd_protocol = options->obd_protocol;
    SimCore sim(initial);

    std::unique_ptr<TcpServer> tcp;
    std::unique_ptr<PtyServer> pty;
    if (options->listen) {
        auto started = TcpServer::start(sim, options->listen->first, options->listen->second);
        // A failure to start either server exits with status 1 before any wait.
        if (!started) {
            fmt::print(stderr, "zorvik_sim: {}\n", started.error());
            return 1;
        }
        tcp = std::move(*started);
        // The bound address is printed, so with port 0 the port actually chosen is reported.
        fmt::print("listening on {}\n", tcp->address());
    }
    if (options->pty) {
        auto started = PtyServer::start(sim, options->pty_link);
        if (!started) {
            fmt::print(stderr, "zorvik_sim: {}\n", started.error());
            return 1;
        }
        pty = std::move(*started);
        fmt::print("pty {}\n", pty->slave_path());
        if (!pty->link_path().empty()) fmt::print("pty link {}\n", pty->link_path());
    }
    // Output to a pipe is fully buffered, so the flush lets a parent read these lines before the
    // simulator blocks.
    std::fflush(stdout);

    wait_for_end(signal_fd, options->until_stdin_eof);
    // Both servers stop while sim, declared before them, is still alive.
    pty.reset();
    tcp.reset();
    ::close(signal_fd);
    return 0;
}
