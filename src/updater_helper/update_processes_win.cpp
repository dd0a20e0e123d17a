// Windows process listing. Tool Help gives one snapshot of every process in the system, each with
// its ID and the bare file name of its executable, processes of other users included; it needs
// no rights to ask. It does not give the directory, which the match ignores anyway.
#include "update_processes.h"
#include "update_processes_walk.h"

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
