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

Status read_msgs(std::uint32_t, PASSTHRU_MSG*, std::uint32_t*, std::uint32_t) { return not_available(); }
Status write_msgs(std::uint32_t, const PASSTHRU_MSG*, std::uint32_t*, std::uint32_t) { return not_available(); }

}  // namespace zorvik
