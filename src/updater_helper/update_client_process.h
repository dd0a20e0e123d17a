#ifndef UPDATE_CLIENT_PROCESS_H
#define UPDATE_CLIENT_PROCESS_H

#include <QString>
#include <QStringList>

// The client as the updater starts it: a process of its own that outlives the updater, whose exit
// the updater can still learn while it waits for the proof that the client starts. QProcess ends
// its process when it is destroyed, and QProcess::startDetached gives no exit status (on Windows
// not even a handle), so the platform parts start it themselves: update_client_process_linux.cpp
// as the updater's child, which only the updater reaps, and update_client_process_win.cpp with
// CreateProcess, keeping the process handle. Destroying the object never ends the process.
class UpdateClientProcess
{
public:
    enum class State { NotStarted, Running, Exited, Crashed };

    UpdateClientProcess() = default;
    ~UpdateClientProcess();

    UpdateClientProcess(const UpdateClientProcess &) = delete;
    UpdateClientProcess &operator=(const UpdateClientProcess &) = delete;

    // Starts program with exactly arguments in workingDirectory, with the updater's environment.
    // False, with error the system's text, when it could not be started (no such file, not a
    // program, the working directory gone).
    bool start(const QString &program, const QStringList &arguments,
               const QString &workingDirectory, QString &error);
    qint64 processId() const { return m_id; }

    // Where the process is now, without waiting; once it has ended, exitCode() says how.
    State state();
    // The exit code, or what ended a crashed process: the signal on Linux, the exception's
    // NTSTATUS on Windows.
    int exitCode() const { return m_exitCode; }
    // The user's words for how a crashed process ended: "сигнал 11", "код 0xC0000005".
    static QString crashText(int exitCode);

private:
    qint64 m_id = 0;
    State m_state = State::NotStarted;
    int m_exitCode = 0;
    void *m_handle = nullptr; // Windows: the process handle
};

#endif // UPDATE_CLIENT_PROCESS_H
