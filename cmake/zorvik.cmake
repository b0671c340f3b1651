# Shared settings for every target of our own.

# {fmt} from Debian's headers, with its out-of-line part compiled once per build from those
# headers (header-only, every unit that formats compiled all of it again: about five times the
# compile time of such a unit). For the mingw builds only its own headers may be visible, not
# the rest of the host's /usr/include, so they are copied into the build tree.
find_path(ZORVIK_FMT_DIR fmt/format.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(ZORVIK_FMT_COPY ${CMAKE_BINARY_DIR}/third_party/include)
file(COPY ${ZORVIK_FMT_DIR}/fmt DESTINATION ${ZORVIK_FMT_COPY})
add_library(zorvik_fmt STATIC ${PROJECT_SOURCE_DIR}/third_party/fmt/format.cpp)
target_include_directories(zorvik_fmt SYSTEM PUBLIC ${ZORVIK_FMT_COPY})

add_library(zorvik_warnings INTERFACE)
target_compile_options(zorvik_warnings INTERFACE -Wall -Wextra -Werror)

if(WIN32)
  set(ZORVIK_PLATFORM win32)
  set(ZORVIK_OTHER_PLATFORM posix)
  # Link the runtime statically so that the DLL and the programs import only system DLLs.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 UNICODE _UNICODE)
  # Debug at -Og rather than -O0. In C++23 <typeinfo> defines type_info::operator== inline; at
  # -O0 each object that uses it (make_shared's deleter lookup, for one) keeps an out-of-line
  # COMDAT copy, which the linker refuses beside the ordinary definition in the static
  # libstdc++'s tinfo.o ("multiple definition of std::type_info::operator=="). -Og inlines it,
  # so Debug builds link with the static runtime and can still be stepped through. Given here,
  # after CMAKE_CXX_FLAGS_DEBUG, so that it holds in build folders configured before as well.
  add_compile_options($<$<CONFIG:Debug>:-Og>)
else()
  set(ZORVIK_PLATFORM posix)
  set(ZORVIK_OTHER_PLATFORM win32)
endif()

# Sources of a folder, with the other platform's *_win32.cpp / *_posix.cpp left out.
function(zorvik_sources out dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_${ZORVIK_OTHER_PLATFORM}\\.cpp$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()
