/*
 * Loads the pass-thru library through the platform's open_library and find_symbol, and fills a
 * J2534Api table with its fifteen exports. Each path is loaded once per process and stays loaded.
 */
#include "j2534_loader.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace zorvik::loader {

std::expected<const J2534Api*, std::string> load_j2534(const std::string& path) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<J2534Api>> loaded;
    std::lock_guard lock(mutex);
    // A later call with the same path string gets the table built before. The map key is the
    // string as given, so two spellings of one file get separate entries.
    if (auto it = loaded.find(path); it != loaded.end()) return it->second.get();

    std::string error;
    void* library = open_library(path, error);
    if (library == nullptr) return std::unexpected("cannot load " + path + ": " + error);
    auto api = std::make_unique<J2534Api>();
    std::string missing;
    // Each bind casts the found address to the member's own pointer type. It appends the name of
    // any export it cannot find, so one error lists them all, e.g. "PassThruOpen, PassThruClose".
    auto bind = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(find_symbol(library, name));
        if (fn == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
    };
#define ZORVIK_BIND(name) bind(api->name, #name)
    ZORVIK_BIND(PassThruOpen);
    ZORVIK_BIND(PassThruClose);
    ZORVIK_BIND(PassThruConnect);
    ZORVIK_BIND(PassThruDisconnect);
    ZORVIK_BIND(PassThruReadMsgs);
    ZORVIK_BIND(PassThruWriteMsgs);
    ZORVIK_BIND(PassThruStartPeriodicMsg);
    ZORVIK_BIND(PassThruStopPeriodicMsg);
    ZORVIK_BIND(PassThruStartMsgFilter);
    ZORVIK_BIND(PassThruStopMsgFilter);
    ZORVIK_BIND(PassThruSetProgrammingVoltage);
    ZORVIK_BIND(PassThruReadVersion);
    ZORVIK_BIND(PassThruGetLastError);
    ZORVIK_BIND(PassThruIoctl);
    ZORVIK_BIND(ZorvikDeviceTarget);
#undef ZORVIK_BIND
    // Only a complete table is stored, so after a failure the next call tries the load again.
    if (!missing.empty()) return std::unexpected(path + " does not export " + missing);
    return (loaded[path] = std::move(api)).get();
}

}  // namespace zorvik::loader
