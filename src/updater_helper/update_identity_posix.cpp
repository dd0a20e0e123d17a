// POSIX part of UpdateIdentity: statx(2) follows every link, so the numbers are those of the
// directory itself; a bind mount shows the same device and inode as the directory it mounts. The
// birth time comes where the file system keeps one (ext4, XFS, Btrfs, tmpfs).
#include "update_identity.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

bool UpdateIdentity::numbers(const QString &dir, Numbers &numbers, QString &error)
{
    struct statx status;
    if (dir.isEmpty()
        || ::statx(AT_FDCWD, QFile::encodeName(dir).constData(), 0, STATX_TYPE | STATX_INO | STATX_BTIME,
                   &status) != 0) {
        error = dir.isEmpty() ? QStringLiteral("no directory given") : qt_error_string(errno);
        return false;
    }
    if (!S_ISDIR(status.stx_mode)) {
        error = QStringLiteral("not a directory");
        return false;
    }
    // The same number as stat(2)'s st_dev, which the rest of the program compares.
    numbers.volume = quint64(makedev(status.stx_dev_major, status.stx_dev_minor));
    numbers.index = quint64(status.stx_ino);
    numbers.birth = (status.stx_mask & STATX_BTIME)
            ? qint64(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec
            : 0;
    return true;
}
