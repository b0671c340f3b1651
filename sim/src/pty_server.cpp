#include "pty_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace zorvik::sim {
namespace {

// How often the server looks whether a host has opened the port: while nobody has the slave
// open the master reports a hang-up on every poll, so it cannot be waited on.
constexpr int OPEN_CHECK_MS = 10;

void make_raw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return;
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
}

// A line discipline back at its cooked defaults would echo the host's frames back to it.
void keep_raw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) == 0 && (t.c_lflag & (ECHO | ICANON))) make_raw(fd);
}

bool host_has_port_open(int master) {
    pollfd p{master, POLLIN, 0};
    return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

std::string read_link(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::expected<std::unique_ptr<PtyServer>, std::string> PtyServer::start(SimCore& core,
                                                                        std::string link_path) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master) return std::unexpected(os_error_text("posix_openpt", errno));
    if (::grantpt(master.get()) != 0) return std::unexpected(os_error_text("grantpt", errno));
    if (::unlockpt(master.get()) != 0) return std::unexpected(os_error_text("unlockpt", errno));
    char name[256];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) {
        return std::unexpected(os_error_text("ptsname", errno));
    }
    make_raw(master.get());

    if (!link_path.empty()) {
        struct stat st{};
        if (::lstat(link_path.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                return std::unexpected(fmt::format("{} exists and is not a symlink", link_path));
            }
            ::unlink(link_path.c_str());
        }
        if (::symlink(name, link_path.c_str()) != 0) {
            return std::unexpected(os_error_text(fmt::format("symlink {}", link_path), errno));
        }
    }

    std::unique_ptr<PtyServer> server(new PtyServer(core, std::move(master), name, std::move(link_path)));
    if (!server->wake_.ok()) return std::unexpected(os_error_text("eventfd", errno));
    server->thread_ = std::thread([s = server.get()] { s->run(); });
    return server;
}

PtyServer::PtyServer(SimCore& core, UniqueFd master, std::string slave_path, std::string link_path)
    : core_(core), master_(std::move(master)), slave_path_(std::move(slave_path)),
      link_path_(std::move(link_path)) {}

PtyServer::~PtyServer() {
    stop_ = true;
    wake_.notify();
    if (thread_.joinable()) thread_.join();
    // Only our own symlink: someone may have pointed the path elsewhere meanwhile.
    if (!link_path_.empty() && read_link(link_path_) == slave_path_) ::unlink(link_path_.c_str());
}

void PtyServer::close_link() {
    drop_ = true;
    wake_.notify();
}

void PtyServer::run() {
    std::unique_ptr<FdSession> session;
    auto drop = [&] {
        session.reset();
        connected_ = false;
    };

    while (!stop_) {
        if (drop_.exchange(false)) drop();
        if (!session) {
            if (!host_has_port_open(master_.get())) {
                pollfd w{wake_.fd(), POLLIN, 0};
                if (::poll(&w, 1, OPEN_CHECK_MS) > 0) wake_.drain();
                continue;
            }
            // A new open: whatever an earlier host left unread is not for this one.
            ::tcflush(master_.get(), TCOFLUSH);
            keep_raw(master_.get());
            session = std::make_unique<FdSession>(
                master_.get(), false, core_.open_link(LinkKind::Serial, [this] { wake_.notify(); }));
            connected_ = true;
        }
        if (!session->pump_output()) {
            drop();
            continue;
        }

        pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {master_.get(), session->poll_events(), 0}};
        if (::poll(fds, 2, session->poll_timeout_ms()) < 0 && errno != EINTR) break;
        if (fds[0].revents) wake_.drain();
        if (fds[1].revents & POLLIN) {
            if (!session->read_input()) {
                drop();
                continue;
            }
        }
        // The host closed the port; the next open is a new link.
        if (fds[1].revents & (POLLHUP | POLLERR)) drop();
    }
    drop();
}

}  // namespace zorvik::sim
