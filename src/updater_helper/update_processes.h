#ifndef UPDATE_PROCESSES_H
#define UPDATE_PROCESSES_H

#include <QString>
#include <QStringList>

// The processes that run a given executable file name. Callers test systemError first: when it
// is not 0 the listing is incomplete and processIds holds only what was found before the failure.
struct RunningProcesses
{
    QStringList processIds;
    quint32 systemError = 0;
};

namespace UpdateProcesses {

// executableName is a bare file name as QFileInfo::fileName returns it; the whole name is
// compared, ignoring letter case, whichever directory the process was started from.
RunningProcesses running(const QString &executableName);

} // namespace UpdateProcesses

#endif // UPDATE_PROCESSES_H
