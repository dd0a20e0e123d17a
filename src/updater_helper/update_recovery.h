#ifndef UPDATE_RECOVERY_H
#define UPDATE_RECOVERY_H

#include "update_backup.h"
#include "update_journal.h"
#include "update_processes.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <memory>

class UpdateRun;

// The way back from an update whose updater died half way, as one chain on the run's thread:
// the journal the dead run left is taken over under the installation's lock, the tool it started
// is waited for and ended, and its backup is put back, keeping what changed after it had died.
// An update run that finds such a journal does this before its own backup; a recovery started at
// login (--recover) does only this, and then reports to the client and starts it.
//
// The run provides the lock, the log, the worker thread, the wait for the client and the one
// exit path; this unit also owns what lets a recovery come at login at all: the login entry and
// the updater's copy that it runs, which go with the journal.
class UpdateRecovery : public QObject
{
    Q_OBJECT

public:
    explicit UpdateRecovery(UpdateRun &run);
    ~UpdateRecovery() override;

    // The login entry's key and the updater copy's directory for the journal at path: one of each
    // per journal, wherever the journal lives, so that a recovery finds them from the path alone.
    static QString recoveryKey(const QString &journal);
    static QString selfCopyDirFor(const QString &journal);

    // False when nothing is left to recover from journal; the login entry is removed then.
    static bool recoveryNeeded(const QString &journal);

    // Makes the run a recovery from the journal at journal (--recover).
    void recoverFrom(const QString &journal);
    bool isLoginRecovery() const { return !m_recoveryJournal.isEmpty(); }
    QString recoveryJournal() const { return m_recoveryJournal; }
    // An interrupted run's journal has been taken over and its restore is still to come.
    bool isRecovering() const { return m_recovering; }
    const UpdateJournal &interrupted() const { return m_interrupted; }
    // Where the restore kept what had changed after the interrupted run had died; empty for none.
    QString keptDir() const { return m_keptDir; }
    QString keptText() const;
    // The interrupted run's log, with its tool's output, kept beside this run's; empty for none.
    QString interruptedLog() const { return m_interruptedLog; }
    QString interruptedLogText() const;
    // The restored interrupted run's backup, whose journal is gone: its directory is the run's to
    // remove.
    std::unique_ptr<UpdateBackup> takeRestoredBackup() { return std::move(m_interruptedBackup); }

    // The stages, in their order. prepareRecovery takes the run's command line from the journal
    // before the lock is taken; takeOverInterruptedUpdate looks, under the lock, for the journal
    // of a dead run; startRestore, once the client has exited, waits for the dead run's tool and
    // ends what it left, and the run's sweep then calls restoreInterruptedUpdate, which goes on
    // with the run's own backup or, for --recover, ends the run.
    bool prepareRecovery();
    void endQuietly();
    // Another updater of the installation is at work, and the handoff file and the screen are its
    // own: this recovery only logs and ends, and comes again at the next login.
    void refuseQuietly();
    // The login entry that runs this recovery, once more: Windows deletes it before it runs it.
    void registerAgain();
    bool takeOverInterruptedUpdate();
    void startRestore();
    // The interrupted run's journal decides: its new version stays when it had proven durable and
    // was only waiting for its client's proof of start; otherwise the old one comes back.
    void resumeInterruptedUpdate();
    void restoreInterruptedUpdate();

    // On the worker, once the journal names the backup: the updater's copy and the login entry
    // that runs it, recorded in the journal; what failed goes into log.
    void registerRecovery(QByteArray &log);
    // The journal with the login entry and the updater's copy that go with it.
    bool removeJournal(UpdateJournal &journal);

    // Those of processes that run from the installation, or whose executable cannot be told.
    RunningProcesses ofInstallation(const RunningProcesses &processes) const;
    // The journal as a recovery reads it; false, with error saying why, when it cannot be.
    bool journalReadable(const UpdateJournal &journal, QString &error) const;

private:
    enum class Found { Same, DeviceChanged, Other };
    // How the directory at dir, with the numbers now, is the installation that journal recorded:
    // the same, the same on a disk that came back under another device number, or another (a
    // directory made anew, perhaps with the old number).
    static Found compare(const UpdateJournal &journal, const QString &dir,
                         const UpdateIdentity::Numbers &now);
    // The journal in the state directory of this installation under its old device number.
    QString journalOfChangedDevice() const;
    void abandonInterruptedUpdate(const UpdateJournal &journal);
    void finishAbandoned();
    void failRestore(const QString &restoreError, const QString &flushError);
    void keepInterruptedLog(const UpdateJournal &journal);
    void refuseJournal(const QString &path, const QString &error);
    void waitForInterruptedTool();
    void endInterruptedTool();
    void finishRecovery();
    // A run that died while its new version's client was proving its start leaves that version.
    void keepInterruptedUpdate();
    // Once the recovery's outcome is told: the log and the lock go, then the interrupted run's
    // backup, and the program quits.
    void endRecovery();

    UpdateRun &m_run;
    // The backup of an interrupted run, while it is put back.
    std::unique_ptr<UpdateBackup> m_interruptedBackup;
    // The journal of an earlier run that died half way, whose backup is put back before this
    // run's own is taken.
    UpdateJournal m_interrupted;
    bool m_recovering = false;
    QElapsedTimer m_interruptedToolTimer;
    bool m_interruptedToolKilled = false;
    bool m_interruptedToolSeen = false;
    // The journal that --recover names; empty for an update.
    QString m_recoveryJournal;
    QString m_keptDir;
    // The interrupted run's journal when the installation's device number changed since.
    QString m_changedDeviceJournal;
    bool m_moved = false;
    QString m_interruptedLog;
};

#endif // UPDATE_RECOVERY_H
