// Windows part of the barrier. Windows has no call that writes back one volume for a user who is
// not an administrator, so every entry the update may have written is flushed by its handle
// (FlushFileBuffers, which on NTFS also commits the entry's metadata): every directory, since
// renames and removals change them, and every file that is new or not as the manifest recorded
// it (another file index, write or change time, or size). Under Wine the flush is a call that
// cannot be watched reaching a disk; the log line of the caller is what shows that it ran.
#include "update_durability.h"

#include "update_backup_manifest.h"
#include "update_backup_tree.h"

#include <QDir>
#include <QHash>

namespace {

bool unchanged(const UpdateBackupStatus &now, const UpdateBackupStatus &recorded)
{
    return now.type == recorded.type && now.size == recorded.size
            && now.identity == recorded.identity;
}

// Flushes every directory below root and every file that recorded does not show as it is now.
bool flushTree(const QString &root, const QHash<QByteArray, UpdateBackupStatus> &recorded,
               QString &error, int &flushed)
{
    UpdateBackupTree tree(root);
    QList<QByteArray> pending{ QByteArray() };
    while (!pending.isEmpty()) {
        const QByteArray path = pending.takeLast();
        UpdateBackupStatus status;
        QList<QByteArray> names;
        bool ok = tree.status(path, status);
        if (ok && status.type == UpdateBackupStatus::Missing)
            continue;
        if (ok && status.type == UpdateBackupStatus::Directory) {
            ok = tree.list(path, names);
        } else if (ok) {
            const auto it = recorded.constFind(path);
            if (it != recorded.cend() && unchanged(status, *it))
                continue;
        }
        if (!ok || !tree.flush(path)) {
            error = QDir::toNativeSeparators(QDir(root).filePath(QString::fromUtf8(path)))
                    + QStringLiteral(": ") + qt_error_string();
            return false;
        }
        ++flushed;
        for (const QByteArray &name : std::as_const(names))
            pending.append(path.isEmpty() ? name : path + '/' + name);
    }
    return true;
}

} // namespace

bool UpdateDurability::flush(const QString &installDir, const QString &backupDir,
                             const QStringList &alsoDirs, QString &error, int *flushed)
{
    QString root;
    qint64 time = 0;
    QList<UpdateBackupEntry> entries;
    QHash<QByteArray, UpdateBackupStatus> recorded;
    // Without a manifest nothing is known to be untouched: every file is flushed.
    if (!backupDir.isEmpty() && UpdateBackupManifest::read(backupDir, root, time, entries)) {
        for (const UpdateBackupEntry &entry : std::as_const(entries))
            recorded.insert(entry.path, entry.status);
    }
    int count = 0;
    bool ok = flushTree(installDir, recorded, error, count);
    // What a restore kept is the user's alone: all of it.
    for (const QString &dir : alsoDirs)
        ok = ok && flushTree(dir, {}, error, count);
    if (flushed)
        *flushed = count;
    return ok;
}
