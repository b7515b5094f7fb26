# An application that adds the kit at SOURCE_DIR with add_subdirectory and builds only its own target:
# the plan for that target must build the worker executable the hub starts. Only planned (ninja -n), as
# building the kit a second time does not fit the suite's time.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/app)
file(COPY_FILE ${SOURCE_DIR}/examples/scan_stream_blocking/main.cpp ${WORK_DIR}/app/main.cpp)
file(WRITE ${WORK_DIR}/app/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(app LANGUAGES CXX)
add_subdirectory(${SOURCE_DIR} kit)
add_executable(app main.cpp)
target_link_libraries(app PRIVATE device_hub)
")

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

run(${CMAKE_COMMAND} -S ${WORK_DIR}/app -B ${WORK_DIR}/build -G Ninja -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_BUILD_TYPE=Debug)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --target app -- -n)
foreach(step "Linking CXX executable kit/lib/sensor_radio_worker" "Linking CXX executable app")
  string(FIND "${run_output}" "${step}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "building app does not plan \"${step}\":\n${run_output}")
  endif()
endforeach()
# The kit's own builds fail on a warning; the application's build of the kit does not.
run(ninja -C ${WORK_DIR}/build -t commands app)
string(FIND "${run_output}" "-Werror" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "building app makes warnings errors:\n${run_output}")
endif()
