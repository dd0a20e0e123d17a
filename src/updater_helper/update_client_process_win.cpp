// Windows part of UpdateClientProcess: CreateProcess, as QProcess::startDetached calls it, but the
// process handle is kept, so that the exit code can be read however soon the client ends. The
// client is in no job of the updater's, and closing the handle leaves it running.
#include "update_client_process.h"
#include "update_command_line_win.h"

#include <QCoreApplication>
#include <QDir>

#include <windows.h>

UpdateClientProcess::~UpdateClientProcess()
{
    if (m_handle != nullptr)
        CloseHandle(m_handle);
}

bool UpdateClientProcess::start(const QString &program, const QStringList &arguments,
                                const QString &workingDirectory, QString &error)
{
    QString commandLine = UpdateCommandLine::join(program, arguments);
    const QString directory = QDir::toNativeSeparators(workingDirectory);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION information = {};
    // As QProcess starts a detached program: a console client of a program without a console
    // gets no window of its own.
    const DWORD flags = (GetConsoleWindow() ? 0 : CREATE_NO_WINDOW) | CREATE_UNICODE_ENVIRONMENT;
    if (!CreateProcessW(nullptr, reinterpret_cast<wchar_t *>(commandLine.data()), nullptr, nullptr,
                        FALSE, flags, nullptr,
                        directory.isEmpty() ? nullptr : reinterpret_cast<const wchar_t *>(directory.utf16()),
                        &startup, &information)) {
        error = qt_error_string(int(GetLastError()));
        return false;
    }
    CloseHandle(information.hThread);
    m_handle = information.hProcess;
    m_id = information.dwProcessId;
    m_state = State::Running;
    return true;
}

UpdateClientProcess::State UpdateClientProcess::state()
{
    if (m_state != State::Running || WaitForSingleObject(m_handle, 0) != WAIT_OBJECT_0)
        return m_state;
    DWORD code = 0;
    if (!GetExitCodeProcess(m_handle, &code)) {
        // How it ended cannot be read, so it cannot count as a proof.
        m_state = State::Crashed;
        m_exitCode = 0;
        return m_state;
    }
    m_exitCode = int(code);
    // As QProcess judges it: an NTSTATUS of an error or a warning is an exception that ended it.
    m_state = code >= 0x80000000u && code < 0xD0000000u ? State::Crashed : State::Exited;
    return m_state;
}

QString UpdateClientProcess::crashText(int exitCode)
{
    return QCoreApplication::translate("QDialog", "код 0x%1")
            .arg(QString::number(quint32(exitCode), 16).toUpper().rightJustified(8, QLatin1Char('0')));
}
