option(LOOMCAN_BUILD_TESTS "Build the GoogleTest suites" ON)
option(LOOMCAN_BUILD_BENCH "Build the benchmarks in bench/" ON)
option(LOOMCAN_BUILD_SIM "Build the hardware simulators and stand-in libraries" ON)
option(LOOMCAN_WERROR "Treat compiler warnings as errors" OFF)
option(LOOMCAN_FUZZ "Link the fuzz targets with libFuzzer (clang only)" OFF)
option(LOOMCAN_LIGHT_TESTS "Compile the test framework's headers once for all tests, tests' own code at -O1" ON)
option(LOOMCAN_HARDENING "Build as Debian builds its packages: -D_FORTIFY_SOURCE=2 (optimised builds), -z relro -z now" ON)
set(LOOMCAN_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")

# ccache, where installed, keeps a rebuild after a fresh clone or a preset switch short.
# Paths below the source tree are hashed relative to it, so every clone shares the cache.
# The tests' precompiled header is hashed by its contents (the sloppiness ccache asks for
# precompiled headers).
find_program(LOOMCAN_CCACHE ccache)
if(LOOMCAN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
                CCACHE_SLOPPINESS=pch_defines,time_macros ${LOOMCAN_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

# Where installed programs look for the driver and trace libraries unless
# LOOMCAN_DRIVER_DIR says otherwise.
set(LOOMCAN_DEFAULT_DRIVER_DIR "${CMAKE_INSTALL_FULL_LIBDIR}/loomcan/drivers")
# The stand-in driver and trace libraries install apart from real drivers, under the prefix.
set(LOOMCAN_SIM_DRIVER_DIR "${CMAKE_INSTALL_LIBDIR}/loomcan/sim-drivers")
# Install components, one Debian package each (cmake/LoomcanPackaging.cmake): runtime, dev,
# sim, python3. Whatever names none is part of the runtime.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME runtime)

if(LOOMCAN_FUZZ)
  # Coverage for every library the fuzz targets reach, not only the targets themselves.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(LOOMCAN_SANITIZE)
  add_compile_options(-fsanitize=${LOOMCAN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${LOOMCAN_SANITIZE})
endif()

# Hardened as Debian builds its packages (dpkg-buildflags): fortified libc calls where the
# compiler optimises (glibc wants optimisation for it), and every relocation resolved at
# start so the tables can be read-only afterwards. Not with the sanitizers or libFuzzer.
if(LOOMCAN_HARDENING AND NOT LOOMCAN_SANITIZE AND NOT LOOMCAN_FUZZ)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

# Warnings and visibility for every target of ours.
function(loomcan_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wpedantic)
  if(LOOMCAN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# A shared library whose exported names are exactly those of its version script.
function(loomcan_shared_library target version_script)
  add_library(${target} SHARED ${ARGN})
  loomcan_target_defaults(${target})
  target_link_options(${target} PRIVATE "-Wl,--version-script=${version_script}")
  if(NOT LOOMCAN_FUZZ AND NOT LOOMCAN_SANITIZE)
    # Sanitizer runtimes come with the executable, so only plain builds can insist.
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  # Its sibling libraries sit in its own directory, installed as in the build tree: the run
  # path is that directory alone (the programs' "../lib" would name <libdir>/lib under a
  # multiarch libdir). A library loaded by path from a prefix outside the loader's path (the
  # Python interface under /opt) still finds libbobbin.so.
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                                             LINK_DEPENDS ${version_script} INSTALL_RPATH "$ORIGIN")
endfunction()

# The options every test compiles with. Position-independent as a library (-fPIC, which Qt
# asks of its users anyway), so that one precompiled header serves every test. A test's own
# code is optimised less than the code it tests (-O1 in optimised builds): GoogleTest's
# macros make large functions that take -O2 twice as long to compile, for glue that runs
# once.
function(loomcan_test_compile_options target)
  loomcan_target_defaults(${target})
  target_compile_options(${target} PRIVATE -fPIC)
  if(LOOMCAN_LIGHT_TESTS)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
  endif()
endfunction()

# GoogleTest and GoogleMock are most of what a test source costs to compile: their headers,
# with the standard library's, are compiled once (target loomcan_test_pch) and every test
# starts from that. A test built with other options than the header was made with compiles
# the headers as text (gcc says so with -Winvalid-pch).
function(_loomcan_test_pch_host)
  if(TARGET loomcan_test_pch)
    return()
  endif()
  add_executable(loomcan_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/test_pch_anchor.cpp)
  loomcan_test_compile_options(loomcan_test_pch)
  target_link_libraries(loomcan_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(loomcan_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h>
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <string_view> <thread> <vector>)
endfunction()

# A GoogleTest executable registered with ctest. Each test runs in its own process with
# its own hub instance name, so suites run in parallel without meeting.
# RESOURCE_LOCK <name> serialises tests that share something global (a fixed UDP port).
function(loomcan_add_test target)
  cmake_parse_arguments(T "" "RESOURCE_LOCK" "" ${ARGN})
  add_executable(${target} ${T_UNPARSED_ARGUMENTS})
  loomcan_test_compile_options(${target})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  if(LOOMCAN_LIGHT_TESTS)
    _loomcan_test_pch_host()
    target_precompile_headers(${target} REUSE_FROM loomcan_test_pch)
  endif()
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/hub_sandbox.sh)
  set(properties TIMEOUT 120)
  if(T_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
