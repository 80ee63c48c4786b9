# Rules for the driver library: kernel code compiles without exceptions, RTTI or
# the C++ standard library's headers, and reaches only the platform API.

set(GLOBALTOPO_DRIVER_FLAGS
    -fno-exceptions -fno-rtti -nostdinc++
    -Wall -Wextra -Werror
    -Wno-unknown-pragmas ${GLOBALTOPO_COMMON_WARNINGS})

# A configure-and-build-time scan for what the compiler flags cannot catch:
# a relative include that escapes to the host layer, and uses of std::.
function(globaltopo_check_driver_sources target dir)
    add_custom_command(
        OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}.rules.stamp
        COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DSTAMP=${CMAKE_CURRENT_BINARY_DIR}/${target}.rules.stamp
                -P ${PROJECT_SOURCE_DIR}/cmake/CheckDriverSources.cmake
        DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/CheckDriverSources.cmake
        COMMENT "Checking kernel-code rules in ${dir}"
        VERBATIM)
    add_custom_target(${target}_rules DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${target}.rules.stamp)
    add_dependencies(${target} ${target}_rules)
endfunction()
