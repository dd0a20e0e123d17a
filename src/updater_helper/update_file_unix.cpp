// POSIX part of UpdateFile. The open itself refuses a symbolic link (O_NOFOLLOW) and cannot block
// on a FIFO (O_NONBLOCK); fstat on the open descriptor then decides, so that the entry judged is
// the entry opened, whatever is renamed meanwhile.
#include "update_file.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <QThreadPool>

#include <cerrno>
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

// Another user's record, a planted one, is refused whatever it says.
QString refusal(const struct stat &status)
{
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("not a regular file");
    if (status.st_uid != ::geteuid())
        return QStringLiteral("owned by another user");
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("writable by others");
    if (status.st_nlink != 1)
        return QStringLiteral("has another name");
    return QString();
}

bool writeAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

// Reads at most limit bytes, in chunks, so that memory follows what the file really holds; a file
// that grows meanwhile yields no more than that.
bool readUpTo(int fd, qint64 limit, QByteArray &data)
{
    constexpr qint64 ChunkSize = 65536;
    data.clear();
    while (data.size() < limit) {
        const qsizetype start = data.size();
        data.resize(start + qsizetype(qMin(ChunkSize, limit - start)));
        const ssize_t got = ::read(fd, data.data() + start, size_t(data.size() - start));
        if (got < 0 && errno == EINTR) {
            data.resize(start);
            continue;
        }
        if (got <= 0) {
            data.resize(start);
            return got == 0;
        }
        data.resize(start + got);
    }
    return true;
}

bool openRecord(const QString &path, int &fd, struct stat &status, QString &error)
{
    fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ELOOP ? QStringLiteral("a symbolic link") : qt_error_string(errno);
        return false;
    }
    if (::fstat(fd, &status) != 0) {
        error = qt_error_string(errno);
        ::close(fd);
        return false;
    }
    error = refusal(status);
    if (!error.isEmpty()) {
        ::close(fd);
        return false;
    }
    return true;
}

bool readBounded(const QString &path, qint64 size, bool whole, QByteArray &data, QString &error)
{
    int fd = -1;
    struct stat status;
    if (!openRecord(path, fd, status, error))
        return false;
    if (whole && status.st_size > size) {
        ::close(fd);
        error = QStringLiteral("larger than %1 bytes").arg(size);
        return false;
    }
    // One byte more than allowed tells a file that grew since fstat from one that fits.
    QByteArray read;
    const bool ok = readUpTo(fd, whole ? size + 1 : size, read);
    const int code = errno;
    ::close(fd);
    if (!ok) {
        error = qt_error_string(code);
        return false;
    }
    if (whole && read.size() > size) {
        error = QStringLiteral("larger than %1 bytes").arg(size);
        return false;
    }
    data = read;
    return true;
}

// False only when the directory could be synced and was not: a file system that cannot sync one
// (EINVAL) has nothing better to offer.
bool syncDirectory(const QString &path)
{
    const int dir = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    const bool ok = ::fsync(dir) == 0 || errno == EINVAL;
    ::close(dir);
    return ok;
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

bool UpdateFile::writeRecord(const QString &path, const QByteArray &data, QString &error)
{
    const QFileInfo info(path);
    const QByteArray target = QFile::encodeName(path);
    QByteArray temporary;
    int fd = -1;
    // A name that is taken, by anything, is never opened: the next one is tried.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = target + '.' + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        error = qt_error_string(errno);
        return false;
    }
    // The mode is exact whatever the umask; sync before the rename, so that after a power cut the
    // name holds either the old record or the whole new one.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    int code = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (ok && ::rename(temporary.constData(), target.constData()) != 0) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        ::unlink(temporary.constData());
        error = qt_error_string(code);
        return false;
    }
    // The rename itself reaches the disk with the directory; not every file system can sync one.
    syncDirectory(info.absolutePath());
    return true;
}

bool UpdateFile::removeRecord(const QString &path)
{
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        return false;
    return syncDirectory(QFileInfo(path).absolutePath());
}

void UpdateFile::syncDataSoon(QFile &file)
{
    if (!file.isOpen() || !file.flush())
        return;
    // A descriptor of its own, since the file may be closed before the sync has run.
    const int fd = ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return;
    QThreadPool::globalInstance()->start([fd] {
        ::fdatasync(fd);
        ::close(fd);
    });
}

bool UpdateFile::readRecord(const QString &path, qint64 maxSize, QByteArray &data, QString &error)
{
    return readBounded(path, maxSize, true, data, error);
}

bool UpdateFile::readRecordStart(const QString &path, qint64 size, QByteArray &data, QString &error)
{
    return readBounded(path, size, false, data, error);
}

bool UpdateFile::isOwnEntry(const QString &path, bool directory)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    const bool typeOk = directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
    return typeOk && status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool UpdateFile::touchRecord(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    const bool touched = ::fstat(fd, &status) == 0 && isOwnAlone(status) && ::futimens(fd, nullptr) == 0;
    ::close(fd);
    return touched;
}
