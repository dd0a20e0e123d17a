// Windows part of UpdateToolProcess. The tool runs in a job object that kills every process in it
// when its last handle closes; the updater holds the only handle, so the system closes it when the
// updater ends, even by TerminateProcess. Qt 6.4's QProcess leaves a process created with
// CREATE_SUSPENDED suspended and keeps its PROCESS_INFORMATION until it ends, so the tool joins
// the job before its first instruction runs, and only then is its thread resumed. What the tool
// leaves running stays in the job (a child joins its parent's job, and the job allows no breakaway),
// so ending the leftovers is terminating the job; the job object stays usable for the next run.
#include "update_tool_process.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <vector>
#include <QCoreApplication>

#include <windows.h>

struct UpdateToolProcess::Containment
{
    HANDLE job = nullptr;
    DWORD jobError = 0;
    PROCESS_INFORMATION *started = nullptr;
};

namespace {

// How long the processes of a terminated job may take to vanish.
constexpr qint64 TerminationLimitMs = 5000;
constexpr unsigned long PollMs = 10;
constexpr qint64 LeaveByItselfMs = 1000;

QString systemError(DWORD code)
{
    return QStringLiteral("Windows error %1").arg(qulonglong(code));
}

QString describe(ULONG_PTR processId)
{
    QString name = QStringLiteral("?");
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(processId));
    if (process != nullptr) {
        wchar_t path[MAX_PATH];
        DWORD length = MAX_PATH;
        if (QueryFullProcessImageNameW(process, 0, path, &length))
            name = QFileInfo(QString::fromWCharArray(path, int(length))).fileName();
        CloseHandle(process);
    }
    return QStringLiteral("PID %1 (%2)").arg(qulonglong(processId)).arg(name);
}

// The IDs of the processes in the job now.
bool jobProcesses(HANDLE job, std::vector<ULONG_PTR> &ids, QString &error)
{
    DWORD capacity = 16;
    for (;;) {
        std::vector<char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + capacity * sizeof(ULONG_PTR));
        auto *list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST *>(buffer.data());
        if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, DWORD(buffer.size()),
                                      nullptr)) {
            ids.assign(list->ProcessIdList, list->ProcessIdList + list->NumberOfProcessIdsInList);
            return true;
        }
        const DWORD code = GetLastError();
        if (code != ERROR_MORE_DATA || list->NumberOfAssignedProcesses <= capacity) {
            error = QStringLiteral("the job's processes cannot be listed: ") + systemError(code);
            return false;
        }
        capacity = list->NumberOfAssignedProcesses + 16;
    }
}

bool jobEmpty(HANDLE job)
{
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
    return QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                     sizeof accounting, nullptr)
            && accounting.ActiveProcesses == 0;
}

} // namespace

UpdateToolProcess::UpdateToolProcess(QObject *parent)
    : QProcess(parent), m_containment(std::make_unique<Containment>())
{
    Containment &containment = *m_containment;
    containment.job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (containment.job == nullptr
        || !SetInformationJobObject(containment.job, JobObjectExtendedLimitInformation, &limits,
                                    sizeof limits)) {
        containment.jobError = GetLastError();
        if (containment.job != nullptr)
            CloseHandle(containment.job);
        containment.job = nullptr;
    }

    setCreateProcessArgumentsModifier([this](QProcess::CreateProcessArguments *arguments) {
        arguments->flags |= CREATE_SUSPENDED;
        m_containment->started = arguments->processInformation;
    });
    // Emitted inside start(), once CreateProcess has succeeded.
    connect(this, &QProcess::started, this, [this] {
        Containment &containment = *m_containment;
        m_containmentError.clear();
        if (containment.job == nullptr) {
            m_containmentError = systemError(containment.jobError);
        } else if (!AssignProcessToJobObject(containment.job, containment.started->hProcess)) {
            m_containmentError = systemError(GetLastError());
        } else if (ResumeThread(containment.started->hThread) == DWORD(-1)) {
            m_containmentError = systemError(GetLastError());
        }
        // Still suspended: it has not run, and it goes without having run.
        if (!m_containmentError.isEmpty())
            kill();
    });
}

// Closing the job ends whatever is left in it.
UpdateToolProcess::~UpdateToolProcess()
{
    if (m_containment->job != nullptr)
        CloseHandle(m_containment->job);
}

bool UpdateToolProcess::endLeftovers(QStringList &ended, QString &error)
{
    ended.clear();
    error.clear();
    if (state() != QProcess::NotRunning) {
        error = QStringLiteral("the maintenance tool still runs");
        return false;
    }
    const HANDLE job = m_containment->job;
    if (job == nullptr)
        return true;
    // The console host of a console tool leaves by itself a moment after the tool; only what
    // is still there then was left running.
    QElapsedTimer grace;
    grace.start();
    while (!jobEmpty(job) && grace.elapsed() < LeaveByItselfMs)
        QThread::msleep(PollMs);
    std::vector<ULONG_PTR> ids;
    if (!jobProcesses(job, ids, error))
        return false;
    if (ids.empty())
        return true;
    for (const ULONG_PTR id : ids)
        ended.append(describe(id));
    if (!TerminateJobObject(job, 1)) {
        error = QStringLiteral("the job cannot be terminated: ") + systemError(GetLastError());
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    while (!jobEmpty(job)) {
        if (clock.elapsed() >= TerminationLimitMs) {
            error = QStringLiteral("the job's processes are still running after it was terminated");
            return false;
        }
        QThread::msleep(PollMs);
    }
    return true;
}

// The job of an interrupted update closed with its updater and killed everything in it.
bool UpdateToolProcess::endInterruptedTool(qint64, quint64, QStringList &ended, QString &error)
{
    ended.clear();
    error.clear();
    return true;
}

QString UpdateToolProcess::crashText(int exitCode)
{
    return QCoreApplication::translate("QDialog", "Maintenance tool аварийно завершился (код 0x%1).")
            .arg(QString::number(quint32(exitCode), 16).toUpper().rightJustified(8, QLatin1Char('0')));
}
