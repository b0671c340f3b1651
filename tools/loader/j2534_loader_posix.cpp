/*
 * Opens the library with dlopen and finds its exports with dlsym for the shared loader.
 */
#include <dlfcn.h>

#include "j2534_loader.hpp"

namespace zorvik::loader {

void* open_library(const std::string& path, std::string& error) {
    // RTLD_NOW resolves all symbols at load time.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) error = dlerror();
    return handle;
}

void* find_symbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace zorvik::loader
