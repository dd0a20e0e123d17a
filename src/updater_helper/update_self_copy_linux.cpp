// Linux part of UpdateSelfCopy. /proc/self/exe opens the very file that runs, even when its name
// has since been deleted or replaced; its mode is read from the open descriptor. The Qt libraries
// and plugins are the system's, outside the installation, and are not copied. The copy is written
// under a temporary name and renamed over its name, so that a copy that runs keeps its file. A
// directory on a file system mounted noexec gets no copy: nothing could run it at login.
#include "update_self_copy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

const QString RunningExecutable = QStringLiteral("/proc/self/exe");

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// The link reads "PATH (deleted)" once the file's name is gone.
QString executableName()
{
    QString target = QFile::symLinkTarget(RunningExecutable);
    static const QString deleted = QStringLiteral(" (deleted)");
    if (target.endsWith(deleted) && !QFileInfo::exists(target))
        target.chop(deleted.size());
    return QFileInfo(target).fileName();
}

} // namespace

bool UpdateSelfCopy::create(const QString &dir, QString &program, QString &error)
{
    if (!QFileInfo(dir).isDir()
        && !QDir().mkdir(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        error = QStringLiteral("cannot create the directory ") + dir;
        return false;
    }
    struct statvfs fileSystem;
    if (::statvfs(QFile::encodeName(dir).constData(), &fileSystem) == 0
        && (fileSystem.f_flag & ST_NOEXEC) != 0) {
        error = QStringLiteral("cannot run a program from %1, which lies on a file system mounted "
                               "noexec; the next start of the updater recovers instead")
                        .arg(dir);
        return false;
    }
    const QString name = executableName();
    QFile source(RunningExecutable);
    struct stat status;
    if (name.isEmpty() || !source.open(QIODevice::ReadOnly) || ::fstat(source.handle(), &status) != 0) {
        error = QStringLiteral("cannot read the running program: ") + source.errorString();
        return false;
    }

    const QString target = QDir(dir).filePath(name);
    QTemporaryFile copy(target + QStringLiteral(".XXXXXX"));
    if (!copy.open()) {
        error = QStringLiteral("cannot create a file in %1: %2").arg(dir, copy.errorString());
        return false;
    }
    const QString temporary = copy.fileName();
    QByteArray buffer;
    do {
        buffer = source.read(1 << 20);
        if (copy.write(buffer) != buffer.size()) {
            error = QStringLiteral("cannot write %1: %2").arg(temporary, copy.errorString());
            return false;
        }
    } while (!buffer.isEmpty());
    if (source.error() != QFileDevice::NoError || source.pos() != status.st_size) {
        error = QStringLiteral("cannot read the running program: ") + source.errorString();
        return false;
    }
    if (!copy.flush()) {
        error = QStringLiteral("cannot write %1: %2").arg(temporary, copy.errorString());
        return false;
    }
    // Set-user and set-group bits are left out: they mean nothing for a copy of one's own.
    if (::fchmod(copy.handle(), status.st_mode & 0777) != 0 || ::fsync(copy.handle()) != 0) {
        error = QStringLiteral("cannot write %1: %2").arg(temporary, systemError(errno));
        return false;
    }
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData())
        != 0) {
        error = QStringLiteral("cannot rename %1 to %2: %3").arg(temporary, target, systemError(errno));
        return false;
    }
    copy.setAutoRemove(false);
    program = target;
    return true;
}
