// Linux part of UpdateClientProcess: posix_spawn, which reports a failed exec as its own result
// and, unlike execvp, never hands a file the kernel refuses (an empty one) to /bin/sh. The client
// is the updater's child, in the updater's process group, without PR_SET_PDEATHSIG: when the
// updater exits first it goes to init (or the session's subreaper) and runs on. It is reaped by
// its ID alone; nothing else in the updater reaps a child of its own group.
#include "update_client_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

extern char **environ;

UpdateClientProcess::~UpdateClientProcess() = default;

bool UpdateClientProcess::start(const QString &program, const QStringList &arguments,
                                const QString &workingDirectory, QString &error)
{
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(program));
    for (const QString &argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const QByteArray directory = QFile::encodeName(workingDirectory);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    if (!directory.isEmpty())
        ::posix_spawn_file_actions_addchdir_np(&actions, directory.constData());
    // The client starts as a program started from the session would: no signal blocked, and
    // SIGPIPE not ignored, whatever the updater was given by whoever started it.
    sigset_t none;
    sigset_t defaults;
    ::sigemptyset(&none);
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t id = 0;
    const int result = ::posix_spawn(&id, argv.front(), &actions, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        error = qt_error_string(result);
        return false;
    }
    m_id = id;
    m_state = State::Running;
    return true;
}

UpdateClientProcess::State UpdateClientProcess::state()
{
    if (m_state != State::Running)
        return m_state;
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid_t(m_id), &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == 0)
        return m_state;
    if (reaped < 0) {
        // Reaped by someone else: how it ended is lost, so it cannot count as a proof.
        m_state = State::Crashed;
        m_exitCode = 0;
    } else if (WIFSIGNALED(status)) {
        m_state = State::Crashed;
        m_exitCode = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        m_state = State::Exited;
        m_exitCode = WEXITSTATUS(status);
    }
    return m_state;
}

QString UpdateClientProcess::crashText(int exitCode)
{
    return QCoreApplication::translate("QDialog", "сигнал %1").arg(exitCode);
}
