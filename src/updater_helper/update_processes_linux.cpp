// Linux process listing from /proc, which Qt does not wrap. /proc/PID/exe names the executable
// exactly, even after the file was replaced, but only the owner and root may read it; for other
// users' processes the first word of the command line stands in, which a process can rewrite.
// Kernel threads have neither, and a zombie keeps its entry until it is reaped.
#include "update_processes.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool isProcessId(const char *name)
{
    if (*name == '\0')
        return false;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9')
            return false;
    }
    return true;
}

bool vanished(int error)
{
    return error == ENOENT || error == ESRCH;
}

// Reads a /proc file of the process, all of it or up to its first NUL; errno tells a failure.
bool readProcFile(int procFd, const QByteArray &path, bool upToNul, QByteArray &data)
{
    const int fd = ::openat(procFd, path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    data.clear();
    char buffer[1024];
    for (;;) {
        const ssize_t length = ::read(fd, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (length == 0)
            break;
        const qsizetype end = upToNul ? QByteArray::fromRawData(buffer, length).indexOf('\0') : -1;
        data.append(buffer, end < 0 ? length : end);
        if (end >= 0)
            break;
    }
    ::close(fd);
    return true;
}

bool readExeLink(int procFd, const QByteArray &pid, QByteArray &target)
{
    const QByteArray path = pid + "/exe";
    QByteArray buffer(512, Qt::Uninitialized);
    for (;;) {
        const ssize_t length = ::readlinkat(procFd, path.constData(), buffer.data(), buffer.size());
        if (length < 0)
            return false;
        if (length < buffer.size()) {
            target = buffer.left(length);
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The executable's file name, empty when the process has none to give (kernel thread) or is gone.
QByteArray executableFileName(int procFd, const QByteArray &pid)
{
    QByteArray path;
    if (!readExeLink(procFd, pid, path)) {
        // ENOENT and ESRCH: gone, or a kernel thread or zombie, which have no executable. Any
        // other failure (EACCES, EPERM) means the process exists but is not ours to look at.
        if (vanished(errno) || !readProcFile(procFd, pid + "/cmdline", true, path))
            return {};
    } else {
        // The kernel marks a binary that was removed or replaced while it runs.
        const QByteArray deleted(" (deleted)");
        if (path.endsWith(deleted))
            path.chop(deleted.size());
    }
    return path.mid(path.lastIndexOf('/') + 1);
}

// A zombie has exited and holds no file. Its link and command line already read as nothing;
// this catches a process that exited after its name was read. The name in parentheses may
// contain blanks and parentheses itself, so the state is found after the last ')'.
bool isZombieOrGone(int procFd, const QByteArray &pid)
{
    QByteArray stat;
    if (!readProcFile(procFd, pid + "/stat", false, stat))
        return vanished(errno);
    const qsizetype nameEnd = stat.lastIndexOf(')');
    return nameEnd >= 0 && stat.mid(nameEnd + 1).trimmed().startsWith('Z');
}

} // namespace

RunningProcesses UpdateProcesses::running(const QString &executableName)
{
    RunningProcesses result;
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr) {
        result.systemError = quint32(errno);
        return result;
    }
    const int procFd = ::dirfd(proc);
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(proc);
        if (entry == nullptr) {
            result.systemError = quint32(errno);
            break;
        }
        if (!isProcessId(entry->d_name))
            continue;
        const QByteArray pid(entry->d_name);
        const QByteArray name = executableFileName(procFd, pid);
        // Only a matching name is worth the extra read of the state.
        if (!name.isEmpty()
            && QString::compare(QFile::decodeName(name), executableName, Qt::CaseInsensitive) == 0
            && !isZombieOrGone(procFd, pid)) {
            result.processIds.append(QString::fromLatin1(pid));
        }
    }
    ::closedir(proc);
    return result;
}

QString UpdateProcesses::executablePath(qint64 processId)
{
    if (processId <= 0)
        return QString();
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
        return QString();
    QByteArray path;
    const bool read = readExeLink(procFd, QByteArray::number(processId), path);
    ::close(procFd);
    const QByteArray deleted(" (deleted)");
    if (read && path.endsWith(deleted))
        path.chop(deleted.size());
    return read ? QFile::decodeName(path) : QString();
}

quint64 UpdateProcesses::startTime(qint64 processId)
{
    if (processId <= 0)
        return 0;
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
        return 0;
    QByteArray stat;
    const bool read = readProcFile(procFd, QByteArray::number(processId) + "/stat", false, stat);
    ::close(procFd);
    // Fields after the name: state (3), ... starttime (22); the name may hold blanks.
    const qsizetype nameEnd = stat.lastIndexOf(')');
    if (!read || nameEnd < 0)
        return 0;
    const QList<QByteArray> fields = stat.mid(nameEnd + 2).split(' ');
    if (fields.size() < 20 || fields.at(0) == "Z" || fields.at(0) == "X")
        return 0;
    bool ok = false;
    const quint64 started = fields.at(19).toULongLong(&ok);
    return ok ? started : 0;
}

bool UpdateProcesses::kill(qint64 processId)
{
    return processId <= 0 || ::kill(pid_t(processId), SIGKILL) == 0 || errno == ESRCH;
}
