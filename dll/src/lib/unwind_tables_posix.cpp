#include "unwind_tables.hpp"

namespace zorvik {

// The system's unwinder finds every loaded object's tables by itself.
void ensure_own_unwind_tables() noexcept {}

}  // namespace zorvik
