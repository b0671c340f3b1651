#include "unwind_tables.hpp"

namespace zorvik {

// The system's unwinder finds every loaded object's tables by itself.
bool ensure_own_unwind_tables() noexcept { return true; }
void release_unwind_tables() noexcept {}

}  // namespace zorvik
