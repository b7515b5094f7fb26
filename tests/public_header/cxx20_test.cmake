# Checks the syntax of a source that only includes HEADER, with CXX and the include directories and
# definitions an application of the kit gets (INCLUDES, DEFINITIONS: items between "|"). Under C++17 the first
# error must be the kit's own, saying it needs C++20; under C++20 the same source must pass, or the first
# check could not tell the header's refusal from any other failure.
string(REPLACE "|" ";" includes "${INCLUDES}")
list(TRANSFORM includes PREPEND -I)
string(REPLACE "|" ";" definitions "${DEFINITIONS}")
list(TRANSFORM definitions PREPEND -D)
set(refusal "the biolane kit needs C++20: compile with -std=c++20")

get_filename_component(name ${HEADER} NAME_WE)
set(source ${WORK_DIR}/includes_${name}.cpp)
file(WRITE ${source} "#include \"${HEADER}\"\n")

set(failures "")
execute_process(COMMAND ${CXX} -std=c++17 -fsyntax-only ${includes} ${definitions} ${source}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 120)
string(REGEX MATCH "[^\n]*error[^\n]*" first_error "${out}")
string(FIND "${first_error}" "${refusal}" at)
if(rc EQUAL 0 OR at EQUAL -1)
  string(APPEND failures "${HEADER}, -std=c++17: exit ${rc}, first error '${first_error}'; expected the kit's '${refusal}'.\n")
endif()

execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${includes} ${definitions} ${source}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 120)
if(NOT rc EQUAL 0)
  string(APPEND failures "${HEADER}, -std=c++20: exit ${rc}, expected the header to pass.\n${out}\n")
endif()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
