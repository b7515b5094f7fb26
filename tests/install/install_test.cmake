# Installs the build at BUILD_DIR into WORK_DIR/prefix, builds the examples of SOURCE_DIR against it and
# runs them on the simulated sensors of the installed demo scenario.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The kit's libraries keep to their own directory: nothing of the kit lies loose in lib/ beside other
# packages' libraries.
file(GLOB loose LIST_DIRECTORIES false ${prefix}/lib/*)
if(loose)
  message(FATAL_ERROR "installed loose in lib/: ${loose}")
endif()
set(scenario ${prefix}/share/biolane/scenarios/demo.json)
foreach(file lib/biolane/libdevice_hub.so lib/biolane/sensor_radio_worker lib/biolane/tools/setup_dongle_udev.sh
             lib/pkgconfig/biolane.pc lib/cmake/biolane/biolaneConfig.cmake share/biolane/scenarios/demo.json)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The installed rack program finds the kit's libraries from bin/: without arguments it only says how to
# call it (2), where a library it cannot load would end it with 127.
execute_process(COMMAND ${prefix}/bin/biolane_sim_dongles RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE out)
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "bin/biolane_sim_dongles does not start (${rc}): ${out}")
endif()

# What an application is handed names only what the public headers need: none of the worker's own
# libraries, no language standard, warning flag or Asio switch beyond those the kit and its users must share.
file(GLOB exported ${prefix}/lib/cmake/biolane/*.cmake)
foreach(file ${exported} ${prefix}/lib/pkgconfig/biolane.pc)
  file(READ ${file} text)
  foreach(word sdbus usb fmt -std= -Werror -Wall ASIO_STANDALONE ASIO_NO_DEPRECATED)
    string(FIND "${text}" "${word}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${file} names ${word}")
    endif()
  endforeach()
endforeach()
foreach(file ${prefix}/lib/cmake/biolane/biolaneTargets.cmake ${prefix}/lib/pkgconfig/biolane.pc)
  file(READ ${file} text)
  string(FIND "${text}" "ASIO_DISABLE_STD_ALIGNED_ALLOC=1" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${file} does not hand on Asio's allocation switch")
  endif()
endforeach()

# Test helpers stay out of the installed libraries.
file(GLOB installed_libraries ${prefix}/lib/biolane/*.so)
foreach(library ${installed_libraries})
  execute_process(COMMAND ${NM} -DC --defined-only ${library} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  string(FIND "${symbols}" "sensor::test::" at)
  if(NOT rc EQUAL 0 OR NOT at EQUAL -1)
    message(FATAL_ERROR "${library} holds test helpers (or nm failed: ${rc})")
  endif()
endforeach()

# The examples are the kit's own code: a warning fails them, as it fails the kit's build. The installed
# package hands no warning flag on: these are the examples' own.
foreach(example scan_stream_blocking scan_stream_awaitable)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/${example} -B ${WORK_DIR}/${example} -G Ninja
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Debug
      "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wpedantic -Wshadow -Werror")
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/${example})
endforeach()

# The README's minimal program is the blocking example, built as the README says: C++20 and the flags of
# the pkg-config file alone.
file(READ ${SOURCE_DIR}/README.md readme)
file(READ ${SOURCE_DIR}/examples/scan_stream_blocking/main.cpp program)
string(FIND "${readme}" "${program}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not show examples/scan_stream_blocking/main.cpp as it is")
endif()
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
foreach(what cflags libs)
  execute_process(COMMAND pkg-config --${what} biolane RESULT_VARIABLE rc OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config --${what} biolane failed")
  endif()
  separate_arguments(${what} UNIX_COMMAND "${flags}")
endforeach()
# The public headers come in as the application's own here: a warning they raise fails the build.
run(${CXX} -std=c++20 -Wall -Wextra -Wshadow -Werror ${SOURCE_DIR}/examples/scan_stream_blocking/main.cpp ${cflags}
    ${libs} -o ${WORK_DIR}/blocking_pc)

# The installed kit finds its worker beside its libraries, wherever the prefix lies.
foreach(program scan_stream_blocking/scan_stream_blocking scan_stream_awaitable/scan_stream_awaitable blocking_pc)
  run(${CMAKE_COMMAND} -E env BIOLANE_SIM_SENSORS=${scenario} ${WORK_DIR}/${program})
endforeach()
