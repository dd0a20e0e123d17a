// POSIX part of the handoff file's checks. The read opens with O_NOFOLLOW and O_NONBLOCK, so a
// link at the name is refused and a FIFO cannot block, and judges the descriptor it opened with
// fstat. The place is judged by the directory's owner and mode bits; ACLs are not looked at.
#include "updater_launcher_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A user's private group: the user's primary group, named as the user, with no other members.
// A umask of 002, usual where every user has one, makes the directories a client creates
// group-writable, and nobody else is in the group.
bool isPrivateGroup(gid_t gid)
{
    if (gid != ::getegid())
        return false;
    char buffer[16384];
    passwd user;
    passwd *userFound = nullptr;
    group owners;
    group *groupFound = nullptr;
    if (::getpwuid_r(::geteuid(), &user, buffer, sizeof buffer / 2, &userFound) != 0 || !userFound
        || ::getgrgid_r(gid, &owners, buffer + sizeof buffer / 2, sizeof buffer / 2, &groupFound) != 0
        || !groupFound || qstrcmp(user.pw_name, owners.gr_name) != 0) {
        return false;
    }
    for (char **member = owners.gr_mem; *member; ++member) {
        if (qstrcmp(*member, user.pw_name) != 0)
            return false;
    }
    return true;
}

} // namespace

UpdaterHandoff::Read UpdaterHandoff::readRecord(const QString &path, QByteArray &record, qint64 limit)
{
    record.clear();
    // O_NONBLOCK changes nothing for the regular file that is read below.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Read::None;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        ::close(fd);
        return Read::None;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return Read::None;
    }
    record = file.read(limit + 1);
    if (record.size() > limit) {
        record.clear();
        return Read::Oversized;
    }
    return Read::Record;
}

UpdaterHandoff::Place UpdaterHandoff::checkPlace(const QString &handoffFile, QString &systemError)
{
    // A linked directory is judged by the directory it leads to.
    const QByteArray dir = QFile::encodeName(QFileInfo(handoffFile).absolutePath());
    struct stat status;
    if (::stat(dir.constData(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Place::Missing;
        systemError = qt_error_string(errno);
        return Place::Unknown;
    }
    if (!S_ISDIR(status.st_mode))
        return Place::Missing;
    // The sticky bit does not help: in /tmp another user cannot replace the file, but may put a
    // link at its name before the updater creates it.
    if ((status.st_mode & S_IWOTH) != 0
        || ((status.st_mode & S_IWGRP) != 0 && !isPrivateGroup(status.st_gid))) {
        return Place::OthersMayWrite;
    }
    if (status.st_uid != ::geteuid())
        return Place::ForeignDirectory;
    if (::lstat(QFile::encodeName(handoffFile).constData(), &status) == 0
        && status.st_uid != ::geteuid()) {
        return Place::ForeignFile;
    }
    return Place::Private;
}

QString UpdaterHandoff::stateDirectory()
{
    // As the updater finds it: a relative XDG_STATE_HOME is ignored, and without HOME the
    // account's home from the password database counts.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty()) {
            const passwd *account = ::getpwuid(::geteuid());
            if (account && account->pw_dir && *account->pw_dir)
                home = QFile::decodeName(account->pw_dir);
        }
        if (home.isEmpty())
            return QString();
        base = QDir(home).filePath(QStringLiteral(".local/state"));
    }
    return QDir::cleanPath(QDir(base).filePath(QStringLiteral("quorvanta-updater")));
}
