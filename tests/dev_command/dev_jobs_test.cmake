cmake_minimum_required(VERSION 3.25)
# Runs DEV with each DEV_JOBS below, none a positive whole number: each must exit with 2, print nothing on
# stdout (nothing was installed or built) and name the value it refused on stderr.
set(refused 0 00 -1 3x " ")
foreach(jobs IN LISTS refused)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "DEV_JOBS=${jobs}" ${DEV} not-a-command
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
  set(refusal "DEV_JOBS must be a positive whole number of parallel jobs (such as DEV_JOBS=3), not \"${jobs}\"\n")
  if(NOT rc EQUAL 2 OR NOT out STREQUAL "" OR NOT err STREQUAL refusal)
    message(FATAL_ERROR "DEV_JOBS='${jobs}': exit ${rc}, stdout '${out}', stderr '${err}'; expected exit 2 and "
                        "only the refusal '${refusal}'")
  endif()
endforeach()
message(STATUS "DEV_JOBS refused: ${refused}")
