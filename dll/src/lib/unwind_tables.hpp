#pragma once

namespace zorvik {

// Makes sure this library's own unwinder knows the library's unwind tables before anything
// can throw. Only the 32-bit Windows build has work to do (DWARF unwinding with a static
// libgcc); it is done on the first call, never while the library loads. Cheap after that.
void ensure_own_unwind_tables() noexcept;

}  // namespace zorvik
