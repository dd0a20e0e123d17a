// POSIX part of UpdateFile. The open itself refuses a symbolic link (O_NOFOLLOW) and cannot block
// on a FIFO (O_NONBLOCK); fstat on the open descriptor then decides, so that the entry judged is
// the entry opened, whatever is renamed meanwhile.
#include "update_file.h"

#include <QTemporaryFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool makeBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags != -1 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool adopt(QFile &file, int fd, QIODevice::OpenMode mode)
{
    if (file.open(fd, mode, QFileDevice::AutoCloseHandle))
        return true;
    ::close(fd);
    return false;
}

// A second name may be a hard link that another user placed in a directory of theirs.
bool isOwnAlone(const struct stat &status)
{
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid()
            && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 && status.st_nlink == 1;
}

bool openReadOnly(QFile &file, const QString &path, bool ownOnly)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || (ownOnly && !isOwnAlone(status))
        || !makeBlocking(fd)) {
        ::close(fd);
        return false;
    }
    return adopt(file, fd, QIODevice::ReadOnly);
}

} // namespace

bool UpdateFile::openForReading(QFile &file, const QString &path)
{
    return openReadOnly(file, path, false);
}

bool UpdateFile::openOwnForReading(QFile &file, const QString &path)
{
    return openReadOnly(file, path, true);
}

bool UpdateFile::openPrivate(QFile &file, const QString &path)
{
    // No O_TRUNC: an entry that turns out not to be ours must keep every byte.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat status;
    const bool ours = ::fstat(fd, &status) == 0 && isOwnAlone(status);
    if (!ours || !makeBlocking(fd) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return false;
    }
    return adopt(file, fd, QIODevice::WriteOnly);
}

bool UpdateFile::createPrivate(QFile &file, const QString &templatePath, QString &path)
{
    QTemporaryFile created(templatePath);
    created.setAutoRemove(false);
    if (!created.open())
        return false;
    // Asking for the name is what gives Qt's unnamed (O_TMPFILE) file its place in the directory.
    const QString name = created.fileName();
    const int fd = ::fcntl(created.handle(), F_DUPFD_CLOEXEC, 0);
    if (name.isEmpty() || fd < 0 || !adopt(file, fd, QIODevice::WriteOnly))
        return false;
    path = name;
    return true;
}
