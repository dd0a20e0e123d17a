// Linux part of the barrier. syncfs() writes back a whole file system, data, inodes and directory
// entries, and commits its journal; it is the one call that covers whatever the tool wrote,
// without a list of it. A file system mounted inside the installation is not covered by the
// installation's own, so the walk looks for one (a directory whose device differs from its
// parent's) and syncs it as well. Only directories are walked, never through a link.
#include "update_durability.h"

#include <QFile>
#include <QList>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Flush
{
public:
    explicit Flush(QString &error) : m_error(error) { }

    // The file system of the directory open as fd, once per device.
    bool syncFileSystem(int fd, dev_t device, const QByteArray &path)
    {
        if (m_synced.contains(device))
            return true;
        if (::syncfs(fd) != 0)
            return fail(path, errno);
        m_synced.insert(device);
        return true;
    }

    bool syncDirectory(const QByteArray &path)
    {
        const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return fail(path, errno);
        struct stat status;
        const bool ok = ::fstat(fd, &status) == 0 ? syncFileSystem(fd, status.st_dev, path)
                                                  : fail(path, errno);
        ::close(fd);
        return ok;
    }

    // Syncs every file system mounted below the directory open as fd (which this call closes).
    bool syncMountsBelow(int fd, dev_t device, const QByteArray &path)
    {
        DIR *stream = ::fdopendir(fd);
        if (!stream) {
            const int code = errno;
            ::close(fd);
            return fail(path, code);
        }
        QList<QByteArray> names;
        for (;;) {
            errno = 0;
            const dirent *entry = ::readdir(stream);
            if (!entry)
                break;
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)
                continue;
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.append(QByteArray(entry->d_name));
        }
        const int listError = errno;
        bool ok = listError == 0 || fail(path, listError);
        for (const QByteArray &name : std::as_const(names)) {
            if (!ok)
                break;
            const QByteArray childPath = path + '/' + name;
            struct stat status;
            if (::fstatat(::dirfd(stream), name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone since it was listed: nothing of it is left to sync.
                if (errno != ENOENT)
                    ok = fail(childPath, errno);
                continue;
            }
            if (!S_ISDIR(status.st_mode))
                continue;
            const int child = ::openat(::dirfd(stream), name.constData(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                ok = errno == ENOENT || fail(childPath, errno);
                continue;
            }
            if (status.st_dev != device && !syncFileSystem(child, status.st_dev, childPath)) {
                ::close(child);
                ok = false;
                continue;
            }
            ok = syncMountsBelow(child, status.st_dev, childPath);
        }
        ::closedir(stream);
        return ok;
    }

private:
    bool fail(const QByteArray &path, int code)
    {
        m_error = QFile::decodeName(path) + QStringLiteral(": ") + qt_error_string(code);
        return false;
    }

    QString &m_error;
    QSet<dev_t> m_synced;
};

} // namespace

bool UpdateDurability::flush(const QString &installDir, const QString &backupDir,
                             const QStringList &alsoDirs, QString &error)
{
    Q_UNUSED(backupDir);
    Flush flush(error);
    const QByteArray root = QFile::encodeName(installDir);
    const int fd = ::open(root.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = installDir + QStringLiteral(": ") + qt_error_string(errno);
        return false;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        error = installDir + QStringLiteral(": ") + qt_error_string(errno);
        ::close(fd);
        return false;
    }
    if (!flush.syncFileSystem(fd, status.st_dev, root)) {
        ::close(fd);
        return false;
    }
    if (!flush.syncMountsBelow(fd, status.st_dev, root))
        return false;
    for (const QString &dir : alsoDirs) {
        if (!flush.syncDirectory(QFile::encodeName(dir)))
            return false;
    }
    return true;
}
