# Runs headset-sim as a user would and checks its exit status and output.
#   cmake -DPROGRAM=... -DWORK=<empty folder it may use> -DEXIT=<status>
#         -DPATTERN=<regex the output must match> -DARGS="a|b|c" -P RunProgram.cmake
# The program runs in WORK with HOME set to it, so its default state folder is fresh.
# Stdout and stderr are checked together, with a trailing newline removed.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
string(REPLACE "|" ";" args "${ARGS}")
set(ENV{HOME} "${WORK}")
execute_process(COMMAND "${PROGRAM}" ${args}
    WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    TIMEOUT 50)
set(output "${out}${err}")
string(REGEX REPLACE "\n$" "" output "${output}")
if(NOT "${status}" STREQUAL "${EXIT}")
    message(FATAL_ERROR "headset-sim ${args}: exit status ${status}, expected ${EXIT}; output:\n${output}")
endif()
if(NOT output MATCHES "${PATTERN}")
    message(FATAL_ERROR "headset-sim ${args}: output does not match \"${PATTERN}\":\n${output}")
endif()
message(STATUS "headset-sim ${args}: exit status ${status}, output as expected")
