// Windows process listing. Tool Help gives one snapshot of every process in the system, each with
// its ID and the bare file name of its executable, processes of other users included; it needs
// no rights to ask. It does not give the directory, which the match ignores anyway.
#include "update_processes.h"
#include "update_processes_walk.h"

#include <QDir>

#include <iterator>

#include <windows.h>
#include <tlhelp32.h>

namespace {

static_assert(sizeof(void *) != 8 || sizeof(PROCESSENTRY32W) == 568,
              "PROCESSENTRY32W has the wrong layout for Process32FirstW");

struct ToolHelp
{
    using Handle = HANDLE;
    using Entry = PROCESSENTRY32W;

    Handle createSnapshot() { return CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0); }
    bool isValid(Handle snapshot) { return snapshot != INVALID_HANDLE_VALUE; }
    bool first(Handle snapshot, Entry *entry) { return Process32FirstW(snapshot, entry) != FALSE; }
    bool next(Handle snapshot, Entry *entry) { return Process32NextW(snapshot, entry) != FALSE; }
    quint32 lastError() { return quint32(GetLastError()); }
    void close(Handle snapshot) { CloseHandle(snapshot); }
};

static_assert(UpdateProcesses::NoMoreEntries == ERROR_NO_MORE_FILES);

} // namespace

RunningProcesses UpdateProcesses::running(const QString &executableName)
{
    ToolHelp api;
    return walkSnapshot(api, executableName);
}

QString UpdateProcesses::executablePath(qint64 processId)
{
    if (processId <= 0)
        return QString();
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(processId));
    if (process == nullptr)
        return QString();
    wchar_t buffer[32768];
    DWORD size = DWORD(std::size(buffer));
    const bool known = QueryFullProcessImageNameW(process, 0, buffer, &size) != FALSE;
    CloseHandle(process);
    return known ? QDir::fromNativeSeparators(QString::fromWCharArray(buffer, int(size))) : QString();
}

quint64 UpdateProcesses::startTime(qint64 processId)
{
    if (processId <= 0)
        return 0;
    const HANDLE process =
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, DWORD(processId));
    if (process == nullptr)
        return 0;
    FILETIME created, exited, kernel, user;
    // An ended process keeps its object, and so its times, while anyone holds a handle to it.
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT
            && GetProcessTimes(process, &created, &exited, &kernel, &user);
    CloseHandle(process);
    if (!running)
        return 0;
    return (quint64(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool UpdateProcesses::kill(qint64 processId)
{
    if (processId <= 0)
        return true;
    const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, DWORD(processId));
    if (process == nullptr)
        return GetLastError() == ERROR_INVALID_PARAMETER; // no such process
    const bool ended = TerminateProcess(process, 1) || WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}
