#ifndef UPDATE_BACKUP_H
#define UPDATE_BACKUP_H

#include "update_backup_manifest.h"

#include <QList>
#include <QLockFile>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// How far a backup or a restore has come. Reported from the threads that do the work, so the
// handler must be thread-safe; reports from two threads may arrive out of order.
struct UpdateBackupProgress
{
    qint64 entriesDone = 0;
    qint64 entriesTotal = 0;
    qint64 bytesDone = 0;
    qint64 bytesTotal = 0;
};

// The copy of an installation taken before the maintenance tool runs, and its way back. The backup
// directory holds a mirror of the installation below "files", the manifest that lists every entry
// with its attributes and identity, and, after a restore, in "displaced" everything that the
// manifest does not list or that stood in the way of an entry: a restore leaves the installation
// as the manifest says, entry for entry.
class UpdateBackup
{
public:
    UpdateBackup();
    ~UpdateBackup();

    UpdateBackup(const UpdateBackup &) = delete;
    UpdateBackup &operator=(const UpdateBackup &) = delete;

    // The updater's own log, lock and cache directory, never taken into a backup and never moved
    // by a restore.
    void setOwnPaths(const QStringList &paths);
    // Before a restore replaces or moves aside an entry whose modification or status-change time
    // is more than 2 s later than msecsSinceEpoch, it copies that entry to the same relative path below keptDir,
    // which it makes and never removes. Set before restore().
    void setKeepChangedAfter(qint64 msecsSinceEpoch, const QString &keptDir);
    // What the last restore kept so, as paths relative to the installation, in walk order.
    QStringList keptEntries() const { return m_kept; }

    using ProgressHandler = std::function<void(const UpdateBackupProgress &)>;
    void setProgressHandler(ProgressHandler handler) { m_progress = std::move(handler); }

    // Backs installDir up into a new directory in parentDir, which must lie outside it.
    bool create(const QString &installDir, const QString &parentDir, QString &error);
    // Takes over the complete backup of installDir that an earlier run left in backupDir.
    bool open(const QString &installDir, const QString &backupDir, QString &error);
    // The same for an installation that the caller knows to be the backed-up one although it now
    // lies at installDir instead of where the manifest says (it was moved).
    bool openMoved(const QString &installDir, const QString &backupDir, QString &error);
    bool restore(QString &error);
    // Removes the backup directory now, unless a failed restore keeps it; afterwards the record
    // holds no directory.
    void removeDirectory();
    // Keeps the backup directory for good, as a failed restore does: a record that names it
    // outlives this run.
    void keepDirectory() { m_keep = true; }
    // A backup taken over by open() goes only once it was put back; after this, removeDirectory()
    // removes it without: the installation stays as it is.
    void discard() { m_keep = false; }

    QString backupDirectory() const { return m_backupDir; }
    static bool isComplete(const QString &backupDir);
    // Where backupDir mirrors the installation, entry by entry.
    static QString filesDirectory(const QString &backupDir);
    // The threads that copy, put back and remove side by side; the calling thread waits for them.
    int threadCount() const { return m_threads; }

private:
    bool openBackup(const QString &installDir, const QString &backupDir, bool moved, QString &error);
    bool walk(qint64 entries, qint64 bytes, QByteArray &failed, bool &shortage, bool &full);
    QList<UpdateBackupIdentity> ownIdentities() const;
    void dropIncomplete();

    QString m_installDir;
    QString m_backupDir;
    QString m_root; // the installation directory as the manifest records it
    QList<UpdateBackupEntry> m_entries;
    QStringList m_ownPaths;
    qint64 m_time = 0; // when the walk began, in the units of the entries' times
    qint64 m_keepAfterMsecs = 0;
    QString m_keptDir;
    QStringList m_kept;
    bool m_restorable = false;
    bool m_keep = false; // the backup directory outlives the record
    int m_threads;
    ProgressHandler m_progress;
    // Tells the next updater that a backup made here is in use; it goes after the directory.
    std::unique_ptr<QLockFile> m_owner;

    friend class tst_UpdateBackup;
};

#endif // UPDATE_BACKUP_H
