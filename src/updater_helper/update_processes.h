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

// When the process with this ID started, in the system's own units (clock ticks since boot on
// Linux, FILETIME on Windows): together with the ID it names one process, whatever reuses the ID
// later. 0 when no such process runs, a zombie included.
quint64 startTime(qint64 processId);

// The full path of the process's executable, in Qt's form; empty when it cannot be told (the
// process is gone or not ours to look at). A file removed while it runs keeps its old path.
QString executablePath(qint64 processId);

// Ends the process at once, without asking it; true when it is gone or was never there.
bool kill(qint64 processId);

} // namespace UpdateProcesses

#endif // UPDATE_PROCESSES_H
