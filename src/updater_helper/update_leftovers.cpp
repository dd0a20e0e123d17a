#include "update_leftovers.h"

#include "update_backup.h"
#include "update_backup_tree.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

const QString LockSuffix = QStringLiteral(".lock");
const QString BackupPrefix = QStringLiteral("Quorvanta-update-backup-");

QString cachePrefix()
{
    return QCoreApplication::applicationName() + QLatin1Char('-');
}

bool hasOwnerLock(const QString &dir)
{
    const QFileInfo lock(dir + LockSuffix);
    return lock.isFile() && !lock.isSymLink();
}

} // namespace

std::unique_ptr<QLockFile> UpdateLeftovers::claim(const QString &dir)
{
    auto lock = std::make_unique<QLockFile>(dir + LockSuffix);
    // Only the owner's death frees it; a run may legitimately take a long time.
    lock->setStaleLockTime(0);
    lock->tryLock(0);
    return lock;
}

void UpdateLeftovers::sweep(const QString &ownFilesDir, const QString &installDir,
                            const QString &keptBackup, QStringList &removed)
{
    const QDir own(ownFilesDir);
    // Patterns of six characters, as QTemporaryDir makes them; links are not listed at all.
    const QStringList patterns = { cachePrefix() + QStringLiteral("??????"),
                                   BackupPrefix + QStringLiteral("??????") };
    QStringList names = own.entryList(patterns, QDir::Dirs | QDir::Hidden | QDir::NoSymLinks);
    // A lock whose directory is gone already: its owner died between the two removals.
    for (const QString &lock : own.entryList({ patterns.at(0) + LockSuffix, patterns.at(1) + LockSuffix },
                                             QDir::Files | QDir::Hidden | QDir::NoSymLinks)) {
        const QString name = lock.chopped(LockSuffix.size());
        if (!names.contains(name) && !QFileInfo(own.filePath(name)).isSymLink())
            names.append(name);
    }

    for (const QString &name : std::as_const(names)) {
        const QString dir = own.filePath(name);
        if (QFileInfo(dir).absoluteFilePath() == QFileInfo(keptBackup).absoluteFilePath())
            continue;
        if (!hasOwnerLock(dir))
            continue;
        // A stale lock is this process's once taken: its owner has died.
        std::unique_ptr<QLockFile> lock;
        UpdateBackup backup;
        if (name.startsWith(BackupPrefix) && UpdateBackup::isComplete(dir)) {
            // Opening takes the lock too; another installation's backup is its own next
            // updater's to judge.
            QString error;
            if (!backup.open(installDir, dir, error))
                continue;
        } else {
            lock = claim(dir);
            if (!lock->isLocked())
                continue;
        }
        if (UpdateBackupTree::removeAll(dir))
            removed.append(name);
    }
}
