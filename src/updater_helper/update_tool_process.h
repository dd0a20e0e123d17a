#ifndef UPDATE_TOOL_PROCESS_H
#define UPDATE_TOOL_PROCESS_H

#include <QProcess>
#include <QString>

#include <memory>

// The maintenance tool's process, which never outlives the updater, however the updater ends: on
// Linux the kernel sends the tool SIGTERM when the updater dies (PR_SET_PDEATHSIG); on Windows the
// tool runs in a job object that the system kills with the updater's last handle to it. The
// platform parts are update_tool_process_linux.cpp and update_tool_process_win.cpp.
class UpdateToolProcess : public QProcess
{
public:
    explicit UpdateToolProcess(QObject *parent = nullptr);
    ~UpdateToolProcess() override;

    // Why the last start was ended at once, since the tool could not be tied to the updater;
    // empty when it could.
    QString containmentError() const { return m_containmentError; }

    // What the user is told of a tool that crashed: exitCode is what QProcess reports for a crash,
    // a signal number on POSIX, the NTSTATUS on Windows.
    static QString crashText(int exitCode);

private:
    struct Containment;
    std::unique_ptr<Containment> m_containment;
    QString m_containmentError;
};

#endif // UPDATE_TOOL_PROCESS_H
