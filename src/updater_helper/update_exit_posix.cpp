// POSIX part of UpdateExit: the runtime's exit has nothing to wait for; main returns.
#include "update_exit.h"

int UpdateExit::finish(int exitCode)
{
    return exitCode;
}
