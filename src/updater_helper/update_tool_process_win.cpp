// Windows part of UpdateToolProcess. The tool runs in a job object that kills every process in it
// when its last handle closes; the updater holds the only handle, so the system closes it when the
// updater ends, even by TerminateProcess. Qt 6.4's QProcess leaves a process created with
// CREATE_SUSPENDED suspended and keeps its PROCESS_INFORMATION until it ends, so the tool joins
// the job before its first instruction runs, and only then is its thread resumed.
#include "update_tool_process.h"

#include <QCoreApplication>

#include <windows.h>

struct UpdateToolProcess::Containment
{
    HANDLE job = nullptr;
    DWORD jobError = 0;
    PROCESS_INFORMATION *started = nullptr;
};

namespace {

QString systemError(DWORD code)
{
    return QStringLiteral("Windows error %1").arg(qulonglong(code));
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

QString UpdateToolProcess::crashText(int exitCode)
{
    return QCoreApplication::translate("QDialog", "Maintenance tool аварийно завершился (код 0x%1).")
            .arg(QString::number(quint32(exitCode), 16).toUpper().rightJustified(8, QLatin1Char('0')));
}
