// POSIX part of the update window. The log lies in a temporary directory that every local user
// can write, so whatever another user planted under its name must not be followed or waited on.
#include "update_dialog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool UpdateDialog::openLogFile()
{
    const QByteArray path = QFile::encodeName(m_logFile.fileName());
    // O_NOFOLLOW refuses a symbolic link; O_NONBLOCK keeps a planted FIFO from blocking the open.
    const int fd = ::open(path.constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)
        || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0
        || !m_logFile.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}
