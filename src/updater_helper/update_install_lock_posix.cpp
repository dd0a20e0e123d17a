// POSIX part of UpdateInstallLock: an flock on a descriptor of the installation directory itself.
// It belongs to the open file description, so it lasts as long as the descriptor, is the same for
// every path and bind mount that reaches the directory, and is seen by updaters of every user,
// since opening a directory read-only needs no more than the run needs anyway. O_CLOEXEC keeps
// the descriptor, and with it the lock, out of the maintenance tool and the restarted client.
#include "update_install_lock.h"

#include "update_identity.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

UpdateInstallLock::Result UpdateInstallLock::lockInstallation(const QString &installDir,
                                                              const QString &key, QString &error)
{
    const int fd = ::open(QFile::encodeName(installDir).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = QStringLiteral("cannot open %1: %2").arg(installDir, qt_error_string(errno));
        return Failed;
    }
    // The directory opened must be the one whose identity names the lock file.
    struct stat status;
    if (::fstat(fd, &status) != 0
        || UpdateIdentity::keyOf(quint64(status.st_dev), quint64(status.st_ino)) != key) {
        ::close(fd);
        error = QStringLiteral("%1 is no longer the directory the run started with").arg(installDir);
        return Failed;
    }
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK)
            return Busy;
        error = QStringLiteral("cannot lock %1: %2").arg(installDir, qt_error_string(code));
        return Failed;
    }
    m_handle = fd;
    return Held;
}

void UpdateInstallLock::unlockInstallation()
{
    if (m_handle < 0)
        return;
    ::close(int(m_handle));
    m_handle = -1;
}
