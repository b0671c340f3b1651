// Exports whose bodies are not built yet answer ERR_NOT_SUPPORTED with a plain sentence, so an
// application sees a clean refusal instead of a missing entry point.
#include "bodies.hpp"
#include "last_error.hpp"

namespace zorvik {
namespace {

Status not_available() {
    set_last_error("not available in this build");
    return ERR_NOT_SUPPORTED;
}

}  // namespace

Status start_periodic(std::uint32_t, const PASSTHRU_MSG*, std::uint32_t*, std::uint32_t) { return not_available(); }
Status stop_periodic(std::uint32_t, std::uint32_t) { return not_available(); }
Status start_filter(std::uint32_t, std::uint32_t, const PASSTHRU_MSG*, const PASSTHRU_MSG*, const PASSTHRU_MSG*,
                    std::uint32_t*) {
    return not_available();
}
Status stop_filter(std::uint32_t, std::uint32_t) { return not_available(); }
Status set_programming_voltage(std::uint32_t, std::uint32_t, std::uint32_t) { return not_available(); }
Status read_version(std::uint32_t, char*, char*, char*) { return not_available(); }
Status ioctl(std::uint32_t, std::uint32_t, void*, void*) { return not_available(); }
Status device_target(std::uint32_t, char*, std::uint32_t) { return not_available(); }

}  // namespace zorvik
