// Linux part of the barrier. syncfs() writes back a whole file system, data, inodes and directory
// entries, and commits its journal; it is the one call that covers whatever the tool wrote,
// without a list of it. A file system mounted inside the installation is not covered by the
// installation's own, so every one that the mount table lists below the installation is synced
// as well.
#include "update_durability.h"

#include <QFile>
#include <QList>
#include <QSet>

#include <cerrno>
#include <cstring>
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
        ::close(fd);
        return !mountsBelow || syncMountsBelow(path);
    }

    // Syncs every file system mounted below root, as the mount table names them: a walk of the
    // tree would hold a descriptor for each level, and a deep installation at a low descriptor
    // limit would then fail the flush. The table gives mount points as resolved paths, so a link
    // inside the installation that leads to a mount elsewhere is not followed.
    bool syncMountsBelow(const QByteArray &root)
    {
        QFile table(QStringLiteral("/proc/self/mountinfo"));
        if (!table.open(QIODevice::ReadOnly | QIODevice::Text)) {
            m_error = table.fileName() + QStringLiteral(": ") + table.errorString();
            return false;
        }
        const QByteArray prefix = root.endsWith('/') ? root : root + '/';
        bool ok = true;
        for (const QByteArray &line : table.readAll().split('\n')) {
            // ID, parent ID, major:minor, root within its file system, mount point, ...
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() < 5)
                continue;
            const QByteArray mountPoint = unescaped(fields.at(4));
            if (!ok || !mountPoint.startsWith(prefix))
                continue;
            const int fd = ::open(mountPoint.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                // Covered by another mount since the table was read: what lies there now is
                // listed as well.
                ok = errno == ENOENT || fail(mountPoint, errno);
                continue;
            }
            struct stat status;
            ok = ::fstat(fd, &status) == 0 ? syncFileSystem(fd, status.st_dev, mountPoint)
                                           : fail(mountPoint, errno);
            ::close(fd);
        }
        return ok;
    }

    int fileSystems() const { return int(m_synced.size()); }

private:
    // The kernel writes a blank, a tab, a line end and a backslash in a path as \ooo.
    static QByteArray unescaped(const QByteArray &field)
    {
        QByteArray path;
        for (int i = 0; i < field.size(); ++i) {
            if (field.at(i) == '\\' && isOctal(field, i + 1)) {
                path += char(((field.at(i + 1) - '0') << 6) | ((field.at(i + 2) - '0') << 3)
                             | (field.at(i + 3) - '0'));
                i += 3;
            } else {
                path += field.at(i);
            }
        }
        return path;
    }
    static bool isOctal(const QByteArray &field, int at)
    {
        for (int i = at; i < at + 3; ++i) {
            if (i >= field.size() || field.at(i) < '0' || field.at(i) > '7')
                return false;
        }
        return true;
    }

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
