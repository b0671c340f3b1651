// The yardstick of the heap-checked reload tests: a DLL built by the same toolchain with the
// same static runtime, that does nothing. What the loader and the host's threads cost per
// load and unload shows in its cycles too; anything beyond that is ours.
#include "export_abi.hpp"

extern "C" ZORVIK_EXPORT int ZORVIK_API ZorvikControlCall(int value) { return value + 1; }
