#pragma once

namespace zorvik {

// Makes sure this library's own unwinder knows the library's unwind tables before anything
// can throw. Only the 32-bit Windows build has work to do (DWARF unwinding with a static
// libgcc); it is done on the first call, never while the library loads. Cheap after that.
// False when the unwinder cannot unwind through this code: any exception would then end the host's process,
// so every call fails before its body runs, from the first on.
[[nodiscard]] bool ensure_own_unwind_tables() noexcept;

// At FreeLibrary: hands the tables back to the unwinder, which then frees what it built from
// them at the first exception of the load (a sorted index of every function, some 20 KB for
// the 32-bit build). Nothing on the other builds.
void release_unwind_tables() noexcept;

}  // namespace zorvik
