#pragma once

// The calling convention of the exports: stdcall in the 32-bit Windows build (the callee pops
// its arguments), the platform's only convention elsewhere.
#if defined(_WIN32) && !defined(_WIN64)
#define ZORVIK_API __stdcall
#else
#define ZORVIK_API
#endif

#if defined(_WIN32)
#define ZORVIK_EXPORT
#else
#define ZORVIK_EXPORT __attribute__((visibility("default")))
#endif
