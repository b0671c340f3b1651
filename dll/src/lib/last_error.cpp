#include "last_error.hpp"

#include <algorithm>
#include <cstring>

#if defined(_WIN32)
#include "image_tls_win32.hpp"
#endif

namespace zorvik {
namespace {

// Only 79 bytes and a NUL can ever be read back, so that is all a thread keeps. A plain
// array has no destructor: nothing is registered for thread exit, which would otherwise pin
// the library and run inside the loader's thread-detach callback after the host unloaded it.
constexpr std::size_t LAST_ERROR_BYTES = 80;

#if defined(_WIN32)
// On Windows the array lives in the image's own TLS block; the compiler's thread_local would
// cost a TLS index of the threads library for each load and unload.
ZORVIK_IMAGE_TLS char LAST_ERROR_TEMPLATE[LAST_ERROR_BYTES] = {};

char* this_thread_text() { return *this_thread_copy(LAST_ERROR_TEMPLATE); }
#else
char* this_thread_text() {
    thread_local char LAST_ERROR[LAST_ERROR_BYTES];
    return LAST_ERROR;
}
#endif

void store(std::string_view text) {
    char* last = this_thread_text();
    const std::size_t n = std::min(text.size(), LAST_ERROR_BYTES - 1);
    // memmove: the text may be a view of the buffer itself.
    std::memmove(last, text.data(), n);
    last[n] = '\0';
}

}  // namespace

void set_last_error(std::string_view text) { store(text); }

void set_last_error_if_empty(std::string_view text) {
    if (this_thread_text()[0] == '\0') store(text);
}

std::string last_error_text() { return std::string(this_thread_text()); }

Status copy_last_error(char* destination) {
    const char* last = this_thread_text();
    std::memcpy(destination, last, std::strlen(last) + 1);
    return STATUS_NOERROR;
}

}  // namespace zorvik
