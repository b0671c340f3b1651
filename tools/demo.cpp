// A short J2534 session through the pass-thru library, loaded the way an application loads it
// (dlopen + dlsym): open the interface at an IP address, read the versions, the vehicle supply
// and the link's target, connect ISO 15765 with a flow-control filter, read its data rate, turn
// loopback on, keep a tester-present message going, ask the vehicle for its VIN and its engine
// speed (showing every message read, the copies of the requests among them), show the
// last-error text of a deliberate mistake, then undo it all. Each step prints one line.
//
//   zorvik_demo <ip:port> [path/to/libzorvik_j2534.so]
//
// Without a path the library is looked for beside this program, then where the build put it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "j2534.hpp"
#include "j2534_loader.hpp"

namespace {

using namespace zorvik;
using u32 = std::uint32_t;

constexpr char LIBRARY_FILE[] = "libzorvik_j2534.so";

using loader::J2534Api;

const char* status_name(Status s) {
    static const char* const names[] = {
        "STATUS_NOERROR",          "ERR_NOT_SUPPORTED",      "ERR_INVALID_CHANNEL_ID", "ERR_INVALID_PROTOCOL_ID",
        "ERR_NULL_PARAMETER",      "ERR_INVALID_IOCTL_VALUE", "ERR_INVALID_FLAGS",     "ERR_FAILED",
        "ERR_DEVICE_NOT_CONNECTED", "ERR_TIMEOUT",            "ERR_INVALID_MSG",        "ERR_INVALID_TIME_INTERVAL",
        "ERR_EXCEEDED_LIMIT",      "ERR_INVALID_MSG_ID",     "ERR_DEVICE_IN_USE",      "ERR_INVALID_IOCTL_ID",
        "ERR_BUFFER_EMPTY",        "ERR_BUFFER_FULL",        "ERR_BUFFER_OVERFLOW",    "ERR_PIN_INVALID",
        "ERR_CHANNEL_IN_USE",      "ERR_MSG_PROTOCOL_ID",    "ERR_INVALID_FILTER_ID",  "ERR_NO_FLOW_CONTROL",
        "ERR_NOT_UNIQUE",          "ERR_INVALID_BAUDRATE",   "ERR_INVALID_DEVICE_ID",
    };
    return s >= 0 && static_cast<std::size_t>(s) < std::size(names) ? names[s] : "unknown status";
}

// The library named on the command line, else the one beside this program, else the build's.
std::string library_path(int argc, char** argv) {
    if (argc > 2) return argv[2];
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = self.parent_path() / LIBRARY_FILE;
        if (std::filesystem::exists(beside, ec)) return beside.string();
    }
#ifdef ZORVIK_J2534_LIBRARY
    return ZORVIK_J2534_LIBRARY;
#else
    return LIBRARY_FILE;  // the loader's search path
#endif
}

// The bytes in hex, the first eight of a longer run followed by its length.
std::string hex(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 8); ++i) out += fmt::format("{}{:02X}", i ? " " : "", bytes[i]);
    if (n > 8) out += fmt::format(" .. ({} bytes)", n);
    return out;
}

// One line per call: what was called, its status and, on failure, the last-error text.
struct Steps {
    const J2534Api& api;
    bool failed = false;

    bool report(const std::string& call, Status s, const std::string& detail = {}) {
        std::string line = fmt::format("{:<38} -> {}", call, status_name(s));
        if (!detail.empty()) line += ", " + detail;
        fmt::print("{}\n", line);
        if (s != STATUS_NOERROR) {
            fmt::print("    last error: {}\n", api.last_error());
            failed = true;
        }
        return s == STATUS_NOERROR;
    }
};

PASSTHRU_MSG iso15765(std::vector<std::uint8_t> data) {
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof m);
    m.ProtocolID = ISO15765;
    m.DataSize = static_cast<u32>(data.size());
    std::memcpy(m.Data, data.data(), data.size());
    return m;
}

// Writes one OBD-II request to 0x7DF and reads until the ECU's positive answer to it (service
// + 0x40, same PID) arrives from 0x7E8 or a second has passed. Returns the answer's data after
// the PID, or nothing.
std::optional<std::vector<std::uint8_t>> obd_request(const J2534Api& api, Steps& steps, u32 channel, const char* what,
                                                     std::uint8_t service, std::uint8_t pid) {
    PASSTHRU_MSG request = iso15765({0x00, 0x00, 0x07, 0xDF, service, pid});
    u32 n = 1;
    const Status w = api.PassThruWriteMsgs(channel, &request, &n, 1000);
    if (!steps.report(fmt::format("PassThruWriteMsgs {}", hex(request.Data, request.DataSize)), w,
                      fmt::format("{} written ({})", n, what))) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::vector<PASSTHRU_MSG> slots(4);
    while (std::chrono::steady_clock::now() < deadline) {
        u32 got = static_cast<u32>(slots.size());
        const Status r = api.PassThruReadMsgs(channel, slots.data(), &got, 250);
        if (r == ERR_BUFFER_EMPTY) continue;
        for (u32 i = 0; i < got; ++i) {
            const PASSTHRU_MSG& m = slots[i];
            // With loopback on, the copy of what this channel sent comes back marked as such.
            if ((m.RxStatus & TX_MSG_TYPE) != 0) {
                steps.report("PassThruReadMsgs", r,
                             fmt::format("copy: {}, RxStatus 0x{:X} (TX_MSG_TYPE), at {} us",
                                         hex(m.Data, m.DataSize), m.RxStatus, m.Timestamp));
                continue;
            }
            const bool match = m.DataSize >= 6 && m.Data[2] == 0x07 && m.Data[3] == 0xE8 &&
                               m.Data[4] == service + 0x40 && m.Data[5] == pid;
            if (!match) {
                steps.report("PassThruReadMsgs", r,
                             fmt::format("other: {}, RxStatus 0x{:X}, at {} us", hex(m.Data, m.DataSize),
                                         m.RxStatus, m.Timestamp));
                continue;
            }
            steps.report("PassThruReadMsgs", r,
                         fmt::format("7E8: {}, RxStatus 0x{:X}, at {} us", hex(m.Data + 4, m.DataSize - 4),
                                     m.RxStatus, m.Timestamp));
            return std::vector<std::uint8_t>(m.Data + 6, m.Data + m.DataSize);
        }
        if (r != STATUS_NOERROR) {
            steps.report("PassThruReadMsgs", r);
            return std::nullopt;
        }
    }
    steps.report("PassThruReadMsgs", ERR_TIMEOUT, "no answer from the ECU within 1 s");
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: zorvik_demo <ip:port> [path/to/%s]\n", LIBRARY_FILE);
        return 2;
    }
    const std::string target = argv[1];
    const std::string path = library_path(argc, argv);
    auto loaded = loader::load_j2534(path);
    if (!loaded) {
        fmt::print(stderr, "{}\n", loaded.error());
        return 1;
    }
    const J2534Api& api = **loaded;
    fmt::print("library: {}\n", path);
    Steps steps{api};

    u32 device = 0;
    const Status open = api.PassThruOpen(const_cast<char*>(target.c_str()), &device);
    if (!steps.report(fmt::format("PassThruOpen(\"{}\")", target), open, fmt::format("DeviceID {}", device))) {
        return 1;
    }
    // A successful open leaves its notes (the WiFi tuning over TCP) in the last-error text.
    if (const std::string note = api.last_error(); !note.empty()) fmt::print("    note: {}\n", note);

    char firmware[80] = {}, dll[80] = {}, api_version[80] = {};
    Status s = api.PassThruReadVersion(device, firmware, dll, api_version);
    steps.report("PassThruReadVersion", s,
                 fmt::format("firmware \"{}\", library {}, API {}", firmware, dll, api_version));
    u32 millivolts = 0;
    s = api.PassThruIoctl(device, READ_VBATT, nullptr, &millivolts);
    steps.report("PassThruIoctl(READ_VBATT)", s,
                 fmt::format("{:.2f} V", millivolts / 1000.0));
    char link[80] = {};
    s = api.ZorvikDeviceTarget(device, link, sizeof link);
    steps.report("ZorvikDeviceTarget", s, link);

    u32 channel = 0;
    const Status connect = api.PassThruConnect(device, ISO15765, 0, 500000, &channel);
    if (steps.report("PassThruConnect(ISO15765, 0, 500000)", connect, fmt::format("ChannelID {}", channel))) {
        // The ECU at 0x7E8 answers, the tester sends its flow control to 0x7E0.
        PASSTHRU_MSG mask = iso15765({0xFF, 0xFF, 0xFF, 0xFF});
        PASSTHRU_MSG pattern = iso15765({0x00, 0x00, 0x07, 0xE8});
        PASSTHRU_MSG flow = iso15765({0x00, 0x00, 0x07, 0xE0});
        mask.TxFlags = pattern.TxFlags = flow.TxFlags = ISO15765_FRAME_PAD;
        u32 filter = 0;
        s = api.PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter);
        steps.report("PassThruStartMsgFilter(FLOW_CONTROL)", s,
                     fmt::format("FilterID {} for 7E0/7E8", filter));

        SCONFIG rate{DATA_RATE, 0};
        SCONFIG_LIST config{1, &rate};
        s = api.PassThruIoctl(channel, GET_CONFIG, &config, nullptr);
        steps.report("PassThruIoctl(GET_CONFIG DATA_RATE)", s,
                     fmt::format("{} bit/s", rate.Value));

        // Most OBD applications turn loopback on: they take the copy's time as the request's.
        SCONFIG loopback{LOOPBACK, 1};
        SCONFIG_LIST loopback_list{1, &loopback};
        s = api.PassThruIoctl(channel, SET_CONFIG, &loopback_list, nullptr);
        steps.report("PassThruIoctl(SET_CONFIG LOOPBACK 1)", s);
        loopback.Value = 0;
        s = api.PassThruIoctl(channel, GET_CONFIG, &loopback_list, nullptr);
        steps.report("PassThruIoctl(GET_CONFIG LOOPBACK)", s, fmt::format("{}", loopback.Value));

        PASSTHRU_MSG tester_present = iso15765({0x00, 0x00, 0x07, 0xDF, 0x3E, 0x80});
        u32 periodic = 0;
        s = api.PassThruStartPeriodicMsg(channel, &tester_present, &periodic, 2000);
        steps.report("PassThruStartPeriodicMsg(3E 80, 2000 ms)", s,
                     fmt::format("MsgID {}", periodic));
        if (auto vin = obd_request(api, steps, channel, "VIN", 0x09, 0x02); vin && !vin->empty()) {
            // 49 02, then the number of data items (1), then the 17 characters.
            fmt::print("    VIN: {}\n", std::string(vin->begin() + 1, vin->end()));
        }
        if (auto rpm = obd_request(api, steps, channel, "engine speed", 0x01, 0x0C); rpm && rpm->size() >= 2) {
            fmt::print("    engine speed: {} rpm\n", ((*rpm)[0] * 256 + (*rpm)[1]) / 4.0);
        }

        // A deliberate mistake: a CAN message on the ISO 15765 channel.
        PASSTHRU_MSG wrong = iso15765({0x00, 0x00, 0x07, 0xDF, 0x01, 0x00});
        wrong.ProtocolID = CAN;
        u32 n = 1;
        const Status refused = api.PassThruWriteMsgs(channel, &wrong, &n, 1000);
        fmt::print("{:<38} -> {} (as intended)\n", "PassThruWriteMsgs, ProtocolID CAN", status_name(refused));
        fmt::print("    last error: {}\n", api.last_error());
        if (refused != ERR_MSG_PROTOCOL_ID) steps.failed = true;

        steps.report("PassThruStopPeriodicMsg", api.PassThruStopPeriodicMsg(channel, periodic));
        steps.report("PassThruStopMsgFilter", api.PassThruStopMsgFilter(channel, filter));
        steps.report("PassThruDisconnect", api.PassThruDisconnect(channel));
    }
    steps.report("PassThruClose", api.PassThruClose(device));
    return steps.failed ? 1 : 0;
}
