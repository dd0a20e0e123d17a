#include "update_leftovers.h"

#include "update_autostart.h"
#include "update_backup.h"
#include "update_backup_manifest.h"
#include "update_backup_tree.h"
#include "update_file.h"
#include "update_handoff_reserve.h"
#include "update_identity.h"
#include "update_journal.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QString LockSuffix = QStringLiteral(".lock");
const QString BackupPrefix = QStringLiteral("Quorvanta-update-backup-");
const QString ManifestName = QStringLiteral("manifest");
// Planted entries may be many; the log names a few and counts the rest.
constexpr int LoggedRefusals = 10;
// A live updater makes a cache or backup directory and then at once its lock, and writes its
// process ID into the lock as it creates it; it makes a temporary record and renames it within
// milliseconds. So a directory without its lock, an empty lock and a temporary record belong to
// a live updater only for such a moment, and are a dead one's once they have not changed for far
// longer than any stall (swapping, a stopped process) could stretch it. The age is that of the
// entry's modification time, which nothing changes once its owner is dead.
constexpr qint64 AbandonedAfterSeconds = 600;
// UpdateFile::writeRecord's suffix: '.' and a random 64-bit number in base 36, whose shortest
// forms are too rare to matter. QSaveFile's six characters (the client's "continue") never match.
constexpr int RecordSuffixMinimum = 7;
constexpr int RecordSuffixMaximum = 13;

QString cachePrefix()
{
    return QCoreApplication::applicationName() + QLatin1Char('-');
}

bool exists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

QString notOwnLine(const QString &path)
{
    return QStringLiteral("Left alone, not this user's own: ") + QDir::toNativeSeparators(path);
}

// A link at the name is never abandoned: its time would be that of what it points to.
bool isAbandoned(const QString &path)
{
    QFileInfo info(path);
    if (info.isSymLink())
        return false;
    const QDateTime modified = info.lastModified();
    return modified.isValid() && modified.secsTo(QDateTime::currentDateTime()) > AbandonedAfterSeconds;
}

bool isRecordSuffix(const QString &suffix)
{
    if (suffix.size() < RecordSuffixMinimum || suffix.size() > RecordSuffixMaximum)
        return false;
    for (const QChar c : suffix) {
        if (!(c.isDigit() || (c >= u'a' && c <= u'z')))
            return false;
    }
    bool ok = false;
    suffix.toULongLong(&ok, 36);
    return ok;
}

void removeAbandoned(const QDir &dir, const QStringList &names, QStringList &removed)
{
    for (const QString &name : names) {
        const QString path = dir.filePath(name);
        if (UpdateFile::isOwnEntry(path, false) && isAbandoned(path) && QFile::remove(path))
            removed.append(QDir::toNativeSeparators(path));
    }
}

// A complete backup is removed here only when it is of this installation, which its manifest's
// head tells; the rest of the manifest, however long, is never read.
bool isBackupOf(const QString &dir, const QString &installKey)
{
    QString root;
    if (installKey.isEmpty()
        || !UpdateBackupManifest::readRoot(QDir(dir).filePath(ManifestName), root)) {
        return false;
    }
    QString error;
    return UpdateIdentity::key(root, error) == installKey;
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
                            const QString &keptBackup, QStringList &removed, QStringList &log)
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

    QString error;
    const QString installKey = UpdateIdentity::key(installDir, error);
    int refused = 0;
    for (const QString &name : std::as_const(names)) {
        const QString dir = own.filePath(name);
        if (QFileInfo(dir).absoluteFilePath() == QFileInfo(keptBackup).absoluteFilePath())
            continue;
        const QString lockPath = dir + LockSuffix;
        const bool hasLock = exists(lockPath);
        // Judged by lstat before anything in it is opened: another user's directory or lock is
        // theirs, whatever it claims to be.
        if ((hasLock && !UpdateFile::isOwnEntry(lockPath, false))
            || (exists(dir) && !UpdateFile::isOwnEntry(dir, true))) {
            if (refused++ < LoggedRefusals)
                log.append(notOwnLine(dir));
            continue;
        }
        // A stale lock is this process's once taken: its owner has died. Another installation's
        // complete backup is its own next updater's to judge.
        if (name.startsWith(BackupPrefix) && UpdateBackup::isComplete(dir)
            && !isBackupOf(dir, installKey)) {
            continue;
        }
        if (!hasLock && !isAbandoned(dir))
            continue;
        // QLockFile never takes an empty lock for stale: nothing in it names a dead owner.
        if (hasLock && QFileInfo(lockPath).size() == 0 && isAbandoned(lockPath))
            QFile::remove(lockPath);
        const std::unique_ptr<QLockFile> lock = claim(dir);
        if (!lock->isLocked())
            continue;
        if (UpdateBackupTree::removeAll(dir))
            removed.append(name);
    }
    // UpdateFile::writeRecord's temporary names for this installation's journal: only a run that
    // holds the installation's lock writes them, and that run is this one.
    if (!installKey.isEmpty()) {
        const QString journal = UpdateJournal::fileNameFor(installKey);
        for (const QString &name : own.entryList({ journal + QStringLiteral(".*") },
                                                 QDir::Files | QDir::Hidden | QDir::System)) {
            if (UpdateFile::isOwnEntry(own.filePath(name), false) && QFile::remove(own.filePath(name)))
                removed.append(name);
        }
    }
    if (refused > LoggedRefusals)
        log.append(QStringLiteral("Left alone, not this user's own: %1 more").arg(refused - LoggedRefusals));
}

void UpdateLeftovers::sweepTemporaries(const QString &handoffFile, QStringList &removed)
{
    if (!handoffFile.isEmpty()) {
        const QFileInfo handoff(handoffFile);
        const QDir dir = handoff.absoluteDir();
        const QString prefix = handoff.fileName() + u'.';
        QStringList names;
        for (const QString &name : dir.entryList({ prefix + u'*' }, QDir::Files | QDir::Hidden | QDir::System)) {
            if (isRecordSuffix(name.mid(prefix.size()))
                || UpdateHandoffReserve::isReserveName(handoffFile, name)) {
                names.append(name);
            }
        }
        removeAbandoned(dir, names, removed);
    }
    const QString entries = UpdateAutostart::temporaryDirectory();
    if (!entries.isEmpty()) {
        const QDir dir(entries);
        removeAbandoned(dir, dir.entryList({ UpdateAutostart::temporaryNameFilter() },
                                           QDir::Files | QDir::Hidden | QDir::System),
                        removed);
    }
}

QString UpdateLeftovers::legacyPath(const QString &tempDir, const QString &installDir,
                                    const QString &suffix)
{
    const QString canonical = QFileInfo(installDir).canonicalFilePath();
    const QByteArray key =
            QCryptographicHash::hash(canonical.toCaseFolded().toUtf8(), QCryptographicHash::Sha256)
                    .toHex();
    return QDir(tempDir).filePath(QStringLiteral("Quorvanta-update-") + QString::fromLatin1(key)
                                  + suffix);
}

QString UpdateLeftovers::legacyJournal(const QString &tempDir, const QString &installDir,
                                       QStringList &log)
{
    const QString path = legacyPath(tempDir, installDir, QStringLiteral(".journal"));
    if (!exists(path))
        return QString();
    if (!UpdateFile::isOwnEntry(path, false)) {
        log.append(notOwnLine(path));
        return QString();
    }
    return path;
}

std::unique_ptr<QLockFile> UpdateLeftovers::legacyLock(const QString &tempDir,
                                                       const QString &installDir, bool &busy,
                                                       QStringList &log)
{
    busy = false;
    const QString path = legacyPath(tempDir, installDir, LockSuffix);
    if (!exists(path))
        return nullptr;
    if (!UpdateFile::isOwnEntry(path, false)) {
        log.append(notOwnLine(path));
        return nullptr;
    }
    auto lock = std::make_unique<QLockFile>(path);
    lock->setStaleLockTime(0);
    if (lock->tryLock(0))
        return lock;
    if (lock->error() == QLockFile::LockFailedError)
        busy = true;
    else
        log.append(QStringLiteral("Left alone, cannot be taken over: ") + QDir::toNativeSeparators(path));
    return nullptr;
}
