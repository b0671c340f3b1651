#pragma once

#include <string>
#include <string_view>

#include "j2534.hpp"

namespace zorvik {

// The calling thread's last-error text. Only failing calls (and a few documented
// successes) change it; each thread sees only its own. A thread keeps the first 79 bytes,
// cut even inside a multi-byte character, which is all PassThruGetLastError can give.
void set_last_error(std::string_view text);
void set_last_error_if_empty(std::string_view text);
std::string last_error_text();

// The body of PassThruGetLastError once its pointer is known to be set: at most 79 bytes
// and a NUL.
Status copy_last_error(char* destination);

}  // namespace zorvik
