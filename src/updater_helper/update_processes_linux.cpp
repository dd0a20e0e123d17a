#include "update_processes.h"

RunningProcesses UpdateProcesses::running(const QString &executableName)
{
    // TODO(probes issue): not built yet.
    Q_UNUSED(executableName);
    return {};
}
