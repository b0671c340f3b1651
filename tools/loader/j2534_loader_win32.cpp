/*
 * Opens the library with LoadLibraryW on the widened path and finds its exports with
 * GetProcAddress for the shared loader.
 */
#include <windows.h>

#include <string>

#include "j2534_loader.hpp"
#include "wide.hpp"

namespace zorvik::loader {

void* open_library(const std::string& path, std::string& error) {
    HMODULE handle = LoadLibraryW(widen(path).c_str());
    // The error text holds only the numeric code from GetLastError.
    if (handle == nullptr) error = "error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(handle);
}

void* find_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace zorvik::loader
