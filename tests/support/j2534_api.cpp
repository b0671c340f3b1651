#include "j2534_api.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace zorvik::test {

const J2534Api* load_j2534(const std::string& path) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<J2534Api>> loaded;
    std::lock_guard lock(mutex);
    if (auto it = loaded.find(path); it != loaded.end()) return it->second.get();

    std::string error;
    void* library = open_library(path, error);
    if (library == nullptr) {
        ADD_FAILURE() << "loading " << path << ": " << error;
        return nullptr;
    }
    auto api = std::make_unique<J2534Api>();
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(find_symbol(library, name));
        if (fn == nullptr) {
            ADD_FAILURE() << name << " is not exported";
            ok = false;
        }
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
    if (!ok) return nullptr;
    return (loaded[path] = std::move(api)).get();
}

}  // namespace zorvik::test
