# Installs the build at BUILD_DIR into WORK_DIR/prefix, builds the examples of SOURCE_DIR against it and
# runs them on the simulated sensors of SCENARIO.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 300)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  message(STATUS "${out}")
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(example scan_stream_blocking scan_stream_awaitable)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/${example} -B ${WORK_DIR}/${example} -G Ninja
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Debug)
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/${example})
endforeach()

# pkg-config alone: its flags must compile and link the blocking example.
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
foreach(what cflags libs)
  execute_process(COMMAND pkg-config --${what} biolane RESULT_VARIABLE rc OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config --${what} biolane failed")
  endif()
  separate_arguments(${what} UNIX_COMMAND "${flags}")
endforeach()
run(${CXX} ${cflags} ${SOURCE_DIR}/examples/scan_stream_blocking/main.cpp -o ${WORK_DIR}/blocking_pc ${libs})

# The installed kit finds its worker beside its libraries, wherever the prefix lies.
foreach(program scan_stream_blocking/scan_stream_blocking scan_stream_awaitable/scan_stream_awaitable blocking_pc)
  run(${CMAKE_COMMAND} -E env BIOLANE_SIM_SENSORS=${SCENARIO} ${WORK_DIR}/${program})
endforeach()
