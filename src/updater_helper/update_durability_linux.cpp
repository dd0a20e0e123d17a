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

    // The file system of the directory at path and, with mountsBelow, every one mounted below it.
    bool syncDirectory(const QByteArray &path, bool mountsBelow)
    {
        const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return fail(path, errno);
        struct stat status;
        if (::fstat(fd, &status) != 0) {
            const int code = errno;
            ::close(fd);
            return fail(path, code);
        }
        if (!syncFileSystem(fd, status.st_dev, path)) {
            ::close(fd);
            return false;
        }
        if (mountsBelow)
            return syncMountsBelow(fd, status.st_dev, path);
        ::close(fd);
        return true;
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

    int fileSystems() const { return int(m_synced.size()); }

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
                             const QStringList &alsoDirs, QString &error, int *flushed)
{
    Q_UNUSED(backupDir);
    Flush flush(error);
    bool ok = flush.syncDirectory(QFile::encodeName(installDir), true);
    for (const QString &dir : alsoDirs)
        ok = ok && flush.syncDirectory(QFile::encodeName(dir), false);
    if (flushed)
        *flushed = flush.fileSystems();
    return ok;
}
