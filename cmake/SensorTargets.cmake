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
target_include_directories(sensor_options INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_options(sensor_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                       -Wno-tsan -fno-omit-frame-pointer)
if(SENSOR_SANITIZE STREQUAL "address")
  target_compile_options(sensor_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  target_link_options(sensor_options INTERFACE -fsanitize=address,undefined)
elseif(SENSOR_SANITIZE STREQUAL "thread")
  target_compile_options(sensor_options INTERFACE -fsanitize=thread)
  target_link_options(sensor_options INTERFACE -fsanitize=thread)
elseif(NOT SENSOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "SENSOR_SANITIZE must be empty, 'address' or 'thread'")
endif()

# sensor_library(<name> SOURCES ... [LINKS ...]): one shared library per deliverable.
function(sensor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC sensor_options ${ARG_LINKS})
endfunction()

# sensor_test(<name> SOURCES ... [LINKS ...]): one GoogleTest program, its cases registered with CTest.
function(sensor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE sensor_options ${ARG_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# sensor_bench(<name> SOURCES ... [LINKS ...]): one Google Benchmark program.
function(sensor_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE sensor_options ${ARG_LINKS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY SENSOR_BENCHES ${name})
endfunction()
