#pragma once

// The fifteen exports of the pass-thru library, loaded from its file at run time the way a
// J2534 application loads them (dlopen / LoadLibraryW + GetProcAddress). Used by the demo and
// by the tests that drive the built library.

#include <cstdint>
#include <expected>
#include <string>

#include "export_abi.hpp"
#include "j2534.hpp"

namespace zorvik::loader {

using u32 = std::uint32_t;

struct J2534Api {
    Status(ZORVIK_API* PassThruOpen)(void*, u32*) = nullptr;
    Status(ZORVIK_API* PassThruClose)(u32) = nullptr;
    Status(ZORVIK_API* PassThruConnect)(u32, u32, u32, u32, u32*) = nullptr;
    Status(ZORVIK_API* PassThruDisconnect)(u32) = nullptr;
    Status(ZORVIK_API* PassThruReadMsgs)(u32, PASSTHRU_MSG*, u32*, u32) = nullptr;
    Status(ZORVIK_API* PassThruWriteMsgs)(u32, PASSTHRU_MSG*, u32*, u32) = nullptr;
    Status(ZORVIK_API* PassThruStartPeriodicMsg)(u32, PASSTHRU_MSG*, u32*, u32) = nullptr;
    Status(ZORVIK_API* PassThruStopPeriodicMsg)(u32, u32) = nullptr;
    Status(ZORVIK_API* PassThruStartMsgFilter)(u32, u32, PASSTHRU_MSG*, PASSTHRU_MSG*, PASSTHRU_MSG*, u32*) = nullptr;
    Status(ZORVIK_API* PassThruStopMsgFilter)(u32, u32) = nullptr;
    Status(ZORVIK_API* PassThruSetProgrammingVoltage)(u32, u32, u32) = nullptr;
    Status(ZORVIK_API* PassThruReadVersion)(u32, char*, char*, char*) = nullptr;
    Status(ZORVIK_API* PassThruGetLastError)(char*) = nullptr;
    Status(ZORVIK_API* PassThruIoctl)(u32, u32, void*, void*) = nullptr;
    Status(ZORVIK_API* ZorvikDeviceTarget)(u32, char*, u32) = nullptr;

    // The calling thread's last-error text, read through the export.
    std::string last_error() const {
        char buf[80] = {};
        PassThruGetLastError(buf);
        return buf;
    }
};

// The platform's loader (dlopen / LoadLibraryW); null with `error` set when it fails.
void* open_library(const std::string& path, std::string& error);
void* find_symbol(void* library, const char* name);

// Loads the library once per process and keeps it loaded; the error says which file or which
// of the fifteen names is missing.
std::expected<const J2534Api*, std::string> load_j2534(const std::string& path);

}  // namespace zorvik::loader
