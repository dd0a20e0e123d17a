# Compiles every *_win.cpp of the program, and every source of the client library but its POSIX
# part, with the MinGW-w64 cross compiler against the Qt headers (syntax and types
# only, nothing is linked), so that an error in code this machine never builds still fails the
# tests. The sources are globbed when the test runs, so new Windows files count.
# Usage: cmake -DCOMPILER=... -DSOURCE_DIR=... -DCLIENT_DIR=... -DCLIENT_GENERATED_DIR=...
#        -DINCLUDE_DIRS="dir|dir|..."
#        -P windows_compile.cmake
if(NOT COMPILER OR NOT EXISTS "${COMPILER}")
    message(FATAL_ERROR "No MinGW-w64 C++ compiler (x86_64-w64-mingw32-g++-posix); scripts/setup installs it")
endif()

file(GLOB sources "${SOURCE_DIR}/*_win.cpp")
if(NOT sources)
    message(FATAL_ERROR "No *_win.cpp in ${SOURCE_DIR}")
endif()
file(GLOB client_sources "${CLIENT_DIR}/*.cpp")
list(FILTER client_sources EXCLUDE REGEX "_posix\\.cpp$")
if(NOT client_sources)
    message(FATAL_ERROR "No sources in ${CLIENT_DIR}")
endif()
list(APPEND sources ${client_sources})

set(flags -std=c++17 -fsyntax-only -Wall -Wextra -Werror -DUNICODE -D_UNICODE -I${SOURCE_DIR}
          -I${CLIENT_DIR} -I${CLIENT_GENERATED_DIR})
string(REPLACE "|" ";" include_dirs "${INCLUDE_DIRS}")
foreach(dir IN LISTS include_dirs)
    # -isystem: the host's Qt headers are not written for this compiler's warnings.
    list(APPEND flags -isystem ${dir})
endforeach()

set(failed "")
foreach(source IN LISTS sources)
    get_filename_component(name "${source}" NAME)
    execute_process(COMMAND "${COMPILER}" ${flags} "${source}"
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(result EQUAL 0)
        message(STATUS "compiles for Windows: ${name}")
    else()
        message("${output}")
        list(APPEND failed "${name}")
    endif()
endforeach()

if(failed)
    message(FATAL_ERROR "Does not compile for Windows: ${failed}")
endif()
