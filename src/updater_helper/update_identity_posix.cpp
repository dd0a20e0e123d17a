// POSIX part of UpdateIdentity: stat(2) follows every link, so the numbers are those of the
// directory itself; a bind mount shows the same device and inode as the directory it mounts.
#include "update_identity.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>

QString UpdateIdentity::key(const QString &dir, QString &error)
{
    struct stat status;
    if (dir.isEmpty() || ::stat(QFile::encodeName(dir).constData(), &status) != 0) {
        error = dir.isEmpty() ? QStringLiteral("no directory given") : qt_error_string(errno);
        return QString();
    }
    if (!S_ISDIR(status.st_mode)) {
        error = QStringLiteral("not a directory");
        return QString();
    }
    return keyOf(quint64(status.st_dev), quint64(status.st_ino));
}
