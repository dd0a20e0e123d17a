// Windows part of UpdateExit: the process ends without the runtimes' DLL_PROCESS_DETACH teardown.
#include "update_exit.h"

#include <cstdio>

#include <windows.h>

int UpdateExit::finish(int exitCode)
{
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), UINT(exitCode));
    // Not reached unless the system refused; then the usual exit it is.
    return exitCode;
}
