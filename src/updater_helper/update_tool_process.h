#ifndef UPDATE_TOOL_PROCESS_H
#define UPDATE_TOOL_PROCESS_H

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

// The maintenance tool's process, which never outlives the updater, however the updater ends, and
// whose whole tree can be ended once it has exited. On Linux the tool runs in a process group of
// its own, the kernel kills it with SIGKILL when the updater dies (PR_SET_PDEATHSIG), and the
// updater is a child subreaper, so that what the tool leaves behind becomes the updater's child
// instead of init's. On Windows the tool runs in a job object that the system kills with the
// updater's last handle to it. The platform parts are update_tool_process_linux.cpp and
// update_tool_process_win.cpp.
class UpdateToolProcess : public QProcess
{
public:
    explicit UpdateToolProcess(QObject *parent = nullptr);
    ~UpdateToolProcess() override;

    // Why the last start was ended at once, since the tool could not be tied to the updater;
    // empty when it could.
    QString containmentError() const { return m_containmentError; }

    // Ends every process that the tool's last run left running and waits until each is gone; call
    // it after finished(), before anything looks at the installation. ended gets "PID 123 (name)"
    // for each process ended. On Linux these are the processes of the tool's group and those that
    // were adopted by the updater since the tool started (what the updater starts detached itself
    // in the meantime would count), with their descendants: each is asked with SIGTERM, and
    // killed after a short grace. On Windows the job object is terminated. False, with error
    // saying why, when a process could not be ended or the processes could not be listed; ended
    // still names what was found.
    bool endLeftovers(QStringList &ended, QString &error);

    // Ends what is left of the tool of an interrupted update, whose updater died: the tool's group
    // (its process ID) on Linux, limited to processes that started at or after the tool's start
    // time (UpdateProcesses::startTime), and their descendants; nothing when another process
    // has taken the tool's ID. A descendant that left the group after the updater had died cannot
    // be told from anyone else's process and stays. On Windows nothing is left: the job object
    // went with the updater. Same results as endLeftovers.
    static bool endInterruptedTool(qint64 processId, quint64 startTime, QStringList &ended,
                                   QString &error);

    // What the user is told of a tool that crashed: exitCode is what QProcess reports for a crash,
    // a signal number on POSIX, the NTSTATUS on Windows.
    static QString crashText(int exitCode);

private:
    struct Containment;
    std::unique_ptr<Containment> m_containment;
    QString m_containmentError;
};

#endif // UPDATE_TOOL_PROCESS_H
