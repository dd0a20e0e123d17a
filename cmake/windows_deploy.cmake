# updater_windows_deploy(target [PLUGINS qt-plugin-target...])
#
# After each build of a Windows executable, puts beside it every DLL that it loads and that is not
# the system's own: the Qt libraries and the MinGW runtime, found by walking the imports of the
# executable, of the given Qt plugins and of every DLL found, recursively. The plugins go into the
# subdirectory that Qt looks in (platforms/, styles/). A DLL found in none of the search
# directories belongs to Windows.

# Qt's DLLs, then the compiler's own library directories (libstdc++, libgcc_s, winpthread).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-search-dirs
                OUTPUT_VARIABLE compiler_search_dirs RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT compiler_search_dirs MATCHES "libraries: =([^\n]*)")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} -print-search-dirs names no library directories")
endif()
string(REPLACE ":" "|" UPDATER_MINGW_LIBRARY_DIRS "${CMAKE_MATCH_1}")

if(NOT CMAKE_OBJDUMP)
    message(FATAL_ERROR "No objdump for the Windows target (x86_64-w64-mingw32-objdump)")
endif()

function(updater_windows_deploy target)
    cmake_parse_arguments(DEPLOY "" "" "PLUGINS" ${ARGN})
    set(plugins "")
    foreach(plugin IN LISTS DEPLOY_PLUGINS)
        list(APPEND plugins "$<TARGET_FILE:${plugin}>")
    endforeach()
    string(JOIN "|" plugins ${plugins})
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND}
                "-DOBJDUMP=${CMAKE_OBJDUMP}"
                "-DBINARY=$<TARGET_FILE:${target}>"
                "-DPLUGINS=${plugins}"
                "-DSEARCH_DIRS=$<TARGET_FILE_DIR:Qt6::Core>|${UPDATER_MINGW_LIBRARY_DIRS}"
                -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/windows_deploy_imports.cmake
        COMMENT "Deploying the DLLs of ${target}"
        VERBATIM)
endfunction()
