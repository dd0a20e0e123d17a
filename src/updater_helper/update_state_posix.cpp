// POSIX part of UpdateState. The directory is judged on a descriptor opened with O_NOFOLLOW, so
// the entry looked at is the entry itself and never what a link at its name points to. HOME may
// be unset or empty (a service, a cron job): the account's home from the password database
// stands in, not the root directory that QDir::homePath falls back to.
#include "update_state.h"
#include "update_state_p.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

QString UpdateState::homeDirectory()
{
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty())
        return home;
    const passwd *account = ::getpwuid(::geteuid());
    return account && account->pw_dir && *account->pw_dir ? QFile::decodeName(account->pw_dir)
                                                           : QString();
}

QString UpdateStatePlatform::usualDirectory()
{
    // A relative XDG_STATE_HOME is invalid and ignored, as the base directory rules say.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        const QString home = UpdateState::homeDirectory();
        if (home.isEmpty())
            return QString();
        base = QDir(home).filePath(QStringLiteral(".local/state"));
    }
    return QDir::cleanPath(QDir(base).filePath(QStringLiteral("quorvanta-updater")));
}

QString UpdateStatePlatform::fallbackName()
{
    return QStringLiteral("quorvanta-updater");
}

bool UpdateStatePlatform::createDirectory(const QString &dir)
{
    if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0)
        return false;
    // The mode is exact whatever the umask.
    return ::chmod(QFile::encodeName(dir).constData(), 0700) == 0;
}

UpdateStatePlatform::Check UpdateStatePlatform::check(const QString &dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return Check::Missing;
        // ELOOP: a symbolic link at the name.
        return errno == ELOOP ? Check::Unsafe : Check::Unreadable;
    }
    struct stat status;
    const bool known = ::fstat(fd, &status) == 0;
    ::close(fd);
    if (!known)
        return Check::Unreadable;
    const bool own = S_ISDIR(status.st_mode) && status.st_uid == ::geteuid()
            && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    return own ? Check::Private : Check::Unsafe;
}

UpdateStatePlatform::Space UpdateStatePlatform::space(const QString &dir)
{
    struct statvfs fileSystem;
    if (::statvfs(QFile::encodeName(dir).constData(), &fileSystem) != 0)
        return Space::Writable;
    if ((fileSystem.f_flag & ST_RDONLY) != 0)
        return Space::ReadOnly;
    // Root may use the blocks kept back for it; a file system without inode counts reports 0 of 0.
    const bool root = ::geteuid() == 0;
    const auto blocks = root ? fileSystem.f_bfree : fileSystem.f_bavail;
    const auto inodes = root ? fileSystem.f_ffree : fileSystem.f_favail;
    return blocks == 0 || (inodes == 0 && fileSystem.f_files != 0) ? Space::Full : Space::Writable;
}
