# Makes the ZIP of the Windows build with cpack and unpacks it, for tst_windows_package.
# Usage: cmake -DCPACK=... -DCONFIG=.../CPackConfig.cmake -DOUTPUT=dir -DARCHIVE=name.zip -P ...
file(REMOVE_RECURSE "${OUTPUT}")
file(MAKE_DIRECTORY "${OUTPUT}/unpacked")
execute_process(COMMAND "${CPACK}" --config "${CONFIG}" -G ZIP -B "${OUTPUT}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cpack -G ZIP failed")
endif()
if(NOT EXISTS "${OUTPUT}/${ARCHIVE}")
    file(GLOB made "${OUTPUT}/*.zip")
    message(FATAL_ERROR "cpack made no ${ARCHIVE}, but: ${made}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${OUTPUT}/${ARCHIVE}"
                WORKING_DIRECTORY "${OUTPUT}/unpacked" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "Unpacking ${ARCHIVE} failed")
endif()
