# Shared settings for every target of the kit.

function(sensor_add_subdirectories parent)
  file(GLOB children LIST_DIRECTORIES true ${parent}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

add_library(sensor_options INTERFACE)
target_include_directories(sensor_options INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                           $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated> $<INSTALL_INTERFACE:include/biolane>)
target_compile_features(sensor_options INTERFACE cxx_std_20)
# The kit's own warnings and code generation flags stay with the kit; an application that uses the
# installed kit keeps its own.
# gcc takes a file compiled inside a unity unit for a header, and warns of every coroutine frame that
# holds one of the file's own types.
target_compile_options(sensor_options INTERFACE
  "$<BUILD_INTERFACE:-Wall;-Wextra;-Wpedantic;-Wshadow;-Wnon-virtual-dtor;$<$<CXX_COMPILER_ID:GNU>:-Wno-tsan;-Wno-subobject-linkage>;-fno-omit-frame-pointer>"
  "$<BUILD_INTERFACE:$<$<BOOL:${SENSOR_WARNINGS_AS_ERRORS}>:-Werror>>")
# lld links the many test programs several times faster than the default linker; an application that
# uses the installed kit keeps its own.
find_program(SENSOR_LLD ld.lld)
if(SENSOR_LLD)
  target_link_options(sensor_options INTERFACE $<BUILD_INTERFACE:-fuse-ld=lld>)
endif()
if(SENSOR_SANITIZE STREQUAL "address")
  target_compile_options(sensor_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  target_link_options(sensor_options INTERFACE -fsanitize=address,undefined)
elseif(SENSOR_SANITIZE STREQUAL "thread")
  target_compile_options(sensor_options INTERFACE -fsanitize=thread)
  target_link_options(sensor_options INTERFACE -fsanitize=thread)
elseif(SENSOR_SANITIZE STREQUAL "fuzz")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "SENSOR_SANITIZE=fuzz needs clang (libFuzzer)")
  endif()
  target_compile_options(sensor_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize-recover=undefined)
  target_link_options(sensor_options INTERFACE -fsanitize=address,undefined)
elseif(NOT SENSOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "SENSOR_SANITIZE must be empty, 'address', 'thread' or 'fuzz'")
endif()

set(SENSOR_LIBRARY_UNITY_BATCH 8 CACHE STRING "Library files compiled together as one unit (0: all of a library's)")

# The outside libraries the public headers include; the installed kit hands only these on to its users.
set(SENSOR_PUBLIC_PACKAGES nlohmann_json::nlohmann_json Threads::Threads)

# sensor_library(<name> SOURCES ... [LINKS ...]): one shared library per deliverable.
function(sensor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  # Inside the tree every link is public. An application of the installed kit gets the kit's libraries
  # and SENSOR_PUBLIC_PACKAGES only: fmt, libusb and sdbus-c++ stay the kit's own, found by the loader.
  set(links)
  foreach(link ${ARG_LINKS})
    if(link MATCHES "::" AND NOT link IN_LIST SENSOR_PUBLIC_PACKAGES)
      set(link "$<BUILD_INTERFACE:${link}>")
    endif()
    list(APPEND links ${link})
  endforeach()
  target_link_libraries(${name} PUBLIC sensor_options ${links})
  # Each file includes far more header text than it holds, so several are compiled as one.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${SENSOR_LIBRARY_UNITY_BATCH})
  # Installed side by side: each finds the others (and the worker) beside itself.
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  set_property(GLOBAL APPEND PROPERTY SENSOR_LIBRARIES ${name})
endfunction()

# The headers nearly every test includes, compiled once and reused by every test program.
function(sensor_test_pch)
  file(WRITE ${PROJECT_BINARY_DIR}/sensor_test_pch.cpp "// precompiled headers of the test programs\n")
  add_library(sensor_test_pch OBJECT ${PROJECT_BINARY_DIR}/sensor_test_pch.cpp)
  # Compiled as the test executables are (-fPIE, not -fPIC), or gcc refuses the header.
  set_target_properties(sensor_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(sensor_test_pch PRIVATE -fPIE)
  target_link_libraries(sensor_test_pch PUBLIC sensor_options sensor_asio fmt::fmt nlohmann_json::nlohmann_json
                        GTest::gtest GTest::gmock)
  target_precompile_headers(sensor_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
    <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/io_context.hpp> <asio/steady_timer.hpp>
    <asio/use_awaitable.hpp> <asio/use_future.hpp>
    <chrono> <filesystem> <functional> <future> <map> <memory> <optional> <string> <thread> <vector>)
endfunction()

set(SENSOR_TEST_UNITY_BATCH 8 CACHE STRING "Test files compiled together as one unit (0: all of a program's)")

# sensor_test(<name> SOURCES ... [LINKS ...] [TIMEOUT s]): one GoogleTest program, its cases registered with
# CTest, each stopped after TIMEOUT seconds (default 120).
function(sensor_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LINKS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE sensor_options sensor_asio fmt::fmt nlohmann_json::nlohmann_json ${ARG_LINKS}
                        sensor_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM sensor_test_pch)
  # Test files are small beside the headers they instantiate, so several are compiled as one.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${SENSOR_TEST_UNITY_BATCH})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# sensor_bench(<name> SOURCES ... [LINKS ...]): one Google Benchmark program (skipped when
# SENSOR_BUILD_BENCH is off, as in the sanitizer builds).
function(sensor_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  if(NOT SENSOR_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE sensor_options ${ARG_LINKS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY SENSOR_BENCHES ${name})
endfunction()
