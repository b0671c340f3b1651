// Target selection's platform part on Linux: dladdr for the library's path, getenv for the
// environment variable (its bytes must be UTF-8).

#include <dlfcn.h>

#include <cstdlib>

#include "target.hpp"
#include "text.hpp"

namespace zorvik {
namespace {

// An address inside this library (or program) for dladdr.
const char MODULE_ANCHOR = 0;

}  // namespace

std::optional<std::filesystem::path> library_path() {
    Dl_info info{};
    if (dladdr(&MODULE_ANCHOR, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(info.dli_fname);
}

std::optional<std::string> read_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> file_name_utf8(const std::filesystem::path& path) {
    if (!path.has_filename()) return std::nullopt;
    const std::string name = path.filename().string();
    return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

}  // namespace zorvik
