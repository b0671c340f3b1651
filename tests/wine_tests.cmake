# The Windows test programs run under Wine (the toolchain's emulator, scripts/wine-tests run) in a
# session of fixtures: the native simulator on a COM port and on TCP 127.0.0.1, a COM port whose
# far end echoes, and a throw-away prefix with a wineserver of its own. All of it needs a
# network namespace with loopback alone: scripts/loopback-only ctest --preset win64.
set(ZORVIK_NATIVE_BUILD ${PROJECT_SOURCE_DIR}/build/native CACHE PATH
    "The native build whose simulator (and configuration program) the Windows tests use")
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ZORVIK_WINE_ARCH win64)
else()
  set(ZORVIK_WINE_ARCH win32)
endif()
set(ZORVIK_WINE_SESSION ${CMAKE_BINARY_DIR}/wine-session)
set(wine_tests ${PROJECT_SOURCE_DIR}/scripts/wine-tests)

add_test(NAME ${ZORVIK_TEST_PREFIX}wine.sim COMMAND ${wine_tests} sim ${ZORVIK_WINE_SESSION} ${ZORVIK_NATIVE_BUILD}/sim/zorvik_sim)
add_test(NAME ${ZORVIK_TEST_PREFIX}wine.echo COMMAND ${wine_tests} echo ${ZORVIK_WINE_SESSION})
add_test(NAME ${ZORVIK_TEST_PREFIX}wine.prefix COMMAND ${wine_tests} wine ${ZORVIK_WINE_SESSION} ${ZORVIK_WINE_ARCH} $<TARGET_FILE:zorvik_j2534>)
set_tests_properties(${ZORVIK_TEST_PREFIX}wine.sim PROPERTIES FIXTURES_SETUP wine-sim-${ZORVIK_WINE_ARCH} TIMEOUT 60)
set_tests_properties(${ZORVIK_TEST_PREFIX}wine.echo PROPERTIES FIXTURES_SETUP wine-echo-${ZORVIK_WINE_ARCH} TIMEOUT 60)
set_tests_properties(${ZORVIK_TEST_PREFIX}wine.prefix PROPERTIES FIXTURES_SETUP wine-prefix-${ZORVIK_WINE_ARCH} FIXTURES_REQUIRED "wine-sim-${ZORVIK_WINE_ARCH};wine-echo-${ZORVIK_WINE_ARCH}"
                     TIMEOUT 600 RESOURCE_LOCK wine-${ZORVIK_WINE_ARCH})
foreach(part sim echo prefix)
  set(stop_part ${part})
  if(part STREQUAL "prefix")
    set(stop_part wine)
  endif()
  add_test(NAME ${ZORVIK_TEST_PREFIX}wine.${part}.stop COMMAND ${wine_tests} stop ${ZORVIK_WINE_SESSION} ${stop_part})
  set_tests_properties(${ZORVIK_TEST_PREFIX}wine.${part}.stop PROPERTIES FIXTURES_CLEANUP wine-${part}-${ZORVIK_WINE_ARCH})
endforeach()

# zorvik_wine_test(NAME TIMEOUT seconds COMMAND program args... [ENVIRONMENT VAR=value...]
#                  [LABELS label...] [PROCESSORS n]): a test program in the session. The programs
# of one build run one at a time, as they share the session's COM ports and simulator.
function(zorvik_wine_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;PROCESSORS" "COMMAND;ENVIRONMENT;LABELS")
  set(name ${ZORVIK_TEST_PREFIX}${name})
  add_test(NAME ${name} COMMAND ${arg_COMMAND})
  set_tests_properties(${name} PROPERTIES
                       FIXTURES_REQUIRED "wine-sim-${ZORVIK_WINE_ARCH};wine-echo-${ZORVIK_WINE_ARCH};wine-prefix-${ZORVIK_WINE_ARCH}"
                       RESOURCE_LOCK wine-${ZORVIK_WINE_ARCH}
                       TIMEOUT ${arg_TIMEOUT}
                       ENVIRONMENT "ZORVIK_WINE_SESSION=${ZORVIK_WINE_SESSION};${arg_ENVIRONMENT}")
  if(arg_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}")
  endif()
  if(arg_PROCESSORS)
    set_tests_properties(${name} PROPERTIES PROCESSORS ${arg_PROCESSORS})
  endif()
endfunction()
