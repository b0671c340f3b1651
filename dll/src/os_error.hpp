#pragma once

#include <string>

namespace zorvik {

// The system's message for an OS error code followed by " (os error N)": strerror on POSIX,
// FormatMessageW (trailing line break trimmed) on Windows.
std::string os_error_text(int code);

// The calling thread's last OS error code (errno, or GetLastError on Windows).
int last_os_error();

}  // namespace zorvik
