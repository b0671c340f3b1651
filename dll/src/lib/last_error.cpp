#include "last_error.hpp"

#include <algorithm>
#include <cstring>

namespace zorvik {
namespace {

// Function-local so that nothing is constructed when the library loads.
std::string& last_error() {
    thread_local std::string LAST_ERROR;
    return LAST_ERROR;
}

}  // namespace

void set_last_error(std::string_view text) { last_error().assign(text); }

void set_last_error_if_empty(std::string_view text) {
    if (last_error().empty()) last_error().assign(text);
}

std::string last_error_text() { return last_error(); }

Status copy_last_error(char* destination) {
    const std::string& text = last_error();
    const std::size_t n = std::min<std::size_t>(text.size(), 79);
    std::memcpy(destination, text.data(), n);
    destination[n] = '\0';
    return STATUS_NOERROR;
}

}  // namespace zorvik
