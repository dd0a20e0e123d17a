#ifndef UPDATE_PROCESSES_WALK_H
#define UPDATE_PROCESSES_WALK_H

#include "update_processes.h"

#include <QString>
#include <QStringView>

#include <cstring>
#include <iterator>

namespace UpdateProcesses {

// Tool Help's code for the regular end of a snapshot walk.
constexpr quint32 NoMoreEntries = 18;

// The Tool Help snapshot walk, written over its calls so that its failure rules can be replayed
// against a scripted stand-in where Tool Help does not exist. Api supplies the Entry and Handle
// types and createSnapshot, isValid, first, next, lastError and close.
template <typename Api>
RunningProcesses walkSnapshot(Api &api, const QString &executableName)
{
    RunningProcesses result;
    const typename Api::Handle snapshot = api.createSnapshot();
    if (!api.isValid(snapshot)) {
        result.systemError = api.lastError();
        return result;
    }

    typename Api::Entry entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    for (bool more = api.first(snapshot, &entry); more; more = api.next(snapshot, &entry)) {
        // Bounded by the array, so an entry without its terminating NUL cannot run past it.
        const auto *name = reinterpret_cast<const char16_t *>(entry.szExeFile);
        qsizetype length = 0;
        while (length < qsizetype(std::size(entry.szExeFile)) && name[length] != 0)
            ++length;
        if (QStringView(name, length).compare(executableName, Qt::CaseInsensitive) == 0)
            result.processIds.append(QString::number(quint32(entry.th32ProcessID)));
    }

    // Whichever call returned FALSE, its code decides: 18 is the end, anything else a failure.
    const quint32 error = api.lastError();
    if (error != NoMoreEntries)
        result.systemError = error;
    api.close(snapshot);
    return result;
}

} // namespace UpdateProcesses

#endif // UPDATE_PROCESSES_WALK_H
