set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debug at -Og rather than -O0. In C++23 <typeinfo> defines type_info::operator== inline, and at
# -O0 every object that uses it (make_shared's deleter lookup, for one) keeps an out-of-line
# COMDAT copy, which the PE linker refuses beside the ordinary definition in the static
# libstdc++'s tinfo.o: "multiple definition of std::type_info::operator==". -Og inlines it, so
# Debug builds link with the static runtime and stay fit for stepping through.
set(CMAKE_C_FLAGS_DEBUG_INIT -Og)
set(CMAKE_CXX_FLAGS_DEBUG_INIT -Og)
