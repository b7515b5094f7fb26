cmake_minimum_required(VERSION 3.25)
# Runs DEV with a command it does not know under each DEV_JOBS below. A value that is no positive whole
# number, or a count past 1024, must be refused: exit 2, nothing on stdout (nothing was installed or
# built) and the refusal naming the value on stderr. A count up to 1024, or no DEV_JOBS at all, must get
# past the check to the usage line.

# dev_with(<DEV_JOBS value, or UNSET>): runs DEV, leaving rc, out and err.
macro(dev_with jobs)
  if("${jobs}" STREQUAL "UNSET")
    set(env --unset=DEV_JOBS)
  else()
    set(env "DEV_JOBS=${jobs}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${DEV} not-a-command
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
endmacro()

# expect_refusal(<DEV_JOBS value> <refusal>)
function(expect_refusal jobs refusal)
  dev_with("${jobs}")
  if(NOT rc EQUAL 2 OR NOT out STREQUAL "" OR NOT err STREQUAL refusal)
    message(FATAL_ERROR "DEV_JOBS='${jobs}': exit ${rc}, stdout '${out}', stderr '${err}'; expected exit 2 and "
                        "only the refusal '${refusal}'")
  endif()
endfunction()

set(no_count 0 00 -1 3x " ")
foreach(jobs IN LISTS no_count)
  expect_refusal("${jobs}" "DEV_JOBS must be a positive whole number of parallel jobs (such as DEV_JOBS=3), not \"${jobs}\"\n")
endforeach()
# The bound holds for a count past bash's integers too.
set(too_many 1025 99999999999999999999)
foreach(jobs IN LISTS too_many)
  expect_refusal("${jobs}" "DEV_JOBS must be at most 1024 parallel jobs, not \"${jobs}\"\n")
endforeach()
message(STATUS "DEV_JOBS refused: ${no_count};${too_many}")

set(accepted 1 12 100 1024 UNSET)
foreach(jobs IN LISTS accepted)
  dev_with("${jobs}")
  if(NOT rc EQUAL 2 OR NOT out STREQUAL "" OR NOT err MATCHES "^usage: \\./dev [^\n]*\n$")
    message(FATAL_ERROR "DEV_JOBS='${jobs}': exit ${rc}, stdout '${out}', stderr '${err}'; expected exit 2 and "
                        "only the usage line")
  endif()
endforeach()
message(STATUS "DEV_JOBS accepted: ${accepted}")
