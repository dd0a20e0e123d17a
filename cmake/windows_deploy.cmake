# updater_windows_deploy(target [PLUGINS qt-plugin-target...])
#
# After each build of a Windows executable, puts beside it every DLL that it loads and that is not
# the system's own: the Qt libraries and the MinGW runtime, found by walking the imports of the
# executable, of the given Qt plugins and of every DLL found, recursively. The plugins go into the
# subdirectory that Qt looks in (platforms/, styles/). A DLL found in none of the search
# directories belongs to Windows.
#
# updater_windows_install(target DESTINATION dir [PLUGINS qt-plugin-target...] [EXPORT export-set])
#
# Installs the executable into dir and runs the same walk over the installed file, so that the
# installed directory runs as it is, whatever else the build directory holds.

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

# The walk's arguments for the binary at the path given.
function(updater_windows_walk_arguments variable binary)
    set(plugins "")
    foreach(plugin IN LISTS ARGN)
        list(APPEND plugins "$<TARGET_FILE:${plugin}>")
    endforeach()
    string(JOIN "|" plugins ${plugins})
    set(${variable}
        "-DOBJDUMP=${CMAKE_OBJDUMP}"
        "-DBINARY=${binary}"
        "-DPLUGINS=${plugins}"
        "-DSEARCH_DIRS=$<TARGET_FILE_DIR:Qt6::Core>|${UPDATER_MINGW_LIBRARY_DIRS}"
        -P "${UPDATER_WINDOWS_DEPLOY_SCRIPT}"
        PARENT_SCOPE)
endfunction()
set(UPDATER_WINDOWS_DEPLOY_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/windows_deploy_imports.cmake)

function(updater_windows_deploy target)
    cmake_parse_arguments(DEPLOY "" "" "PLUGINS" ${ARGN})
    updater_windows_walk_arguments(walk "$<TARGET_FILE:${target}>" ${DEPLOY_PLUGINS})
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} ${walk}
        COMMENT "Deploying the DLLs of ${target}"
        VERBATIM)
endfunction()

function(updater_windows_install target)
    cmake_parse_arguments(DEPLOY "" "DESTINATION;EXPORT" "PLUGINS" ${ARGN})
    if(DEPLOY_EXPORT)
        install(TARGETS ${target} EXPORT ${DEPLOY_EXPORT} RUNTIME DESTINATION ${DEPLOY_DESTINATION})
    else()
        install(TARGETS ${target} RUNTIME DESTINATION ${DEPLOY_DESTINATION})
    endif()
    # DESTDIR and the prefix are those of the install run (cmake --install --prefix, cpack).
    updater_windows_walk_arguments(walk
        "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${DEPLOY_DESTINATION}/$<TARGET_FILE_NAME:${target}>"
        ${DEPLOY_PLUGINS})
    list(JOIN walk "\" \"" walk)
    install(CODE "
        execute_process(COMMAND \"${CMAKE_COMMAND}\" \"${walk}\" RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR \"Deploying the DLLs of the installed ${target} failed\")
        endif()")
endfunction()
