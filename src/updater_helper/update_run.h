#ifndef UPDATE_RUN_H
#define UPDATE_RUN_H

#include "update_backup.h"
#include "update_hang_watch.h"
#include "update_handoff_reserve.h"
#include "update_identity.h"
#include "update_install_lock.h"
#include "update_journal.h"
#include "update_processes.h"
#include "update_start_check.h"
#include "update_tool_process.h"
#include "update_tool_stage.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <memory>

class QLockFile;
class UpdateRecovery;
class QThread;
class QTimer;

// One update run, without a window: a chain of stages on the thread that owns it, each started by
// a single-shot timer, by a signal of the maintenance tool process or by the end of work on a
// worker thread, and every failure ends in finishWithError. Whoever shows the run listens to its
// signals; the texts are those of the "QDialog" context.
class UpdateRun : public QObject
{
    Q_OBJECT

public:
    enum class Message { Warning, Critical };
    Q_ENUM(Message)

    UpdateRun(QString maintenanceTool, QString repository, QString application,
              QString workingDirectory, QString handoffFile, QStringList applicationArguments,
              QString expectedVersion, QObject *parent = nullptr);
    // Waits for work still under way on a worker thread (a backup removal, at most) and for the
    // log's syncs.
    ~UpdateRun() override;

    // Arms the chain; it begins once the event loop runs.
    void start();

    // Makes this run, instead of an update, the recovery of the interrupted run whose journal is
    // at journal (the login entry's command): it takes the lock, ends what the old tool left,
    // waits for the client's exit, puts the installation back from the journal's backup, tells
    // the client through the handoff file the journal names, starts the client and removes the
    // journal with its backup, login entry and updater copy. Call before the event loop runs.
    void recoverFrom(const QString &journal);
    // False when nothing is left to recover from journal (an earlier start has done it); the
    // login entry that would run it again is removed then.
    static bool recoveryNeeded(const QString &journal);

    // Ends the run because the updater is asked to end (a signal, the session's end): the tool is
    // ended, the installation put back and the failure recorded, without a message box or a
    // restart of the client; then the event loop quits with 0. Work on a worker thread is let
    // finish first. A run that has already ended just quits; a second request changes nothing.
    void terminate();

    // Ends the run because the user gave up on a tool that looks hung (toolLooksHung): the tool is
    // ended as for terminate(), the installation put back, and the failure reported as usual.
    void abort();

    // The outcome is settled; it may still be on its way (a restore on a worker thread).
    bool isFinished() const { return m_finished; }
    // The outcome has been reported: the window may close.
    bool isReported() const { return m_reported; }
    QString statusText() const { return m_status; }
    QString detailText() const { return m_detail; }

signals:
    void statusChanged(const QString &text);
    // A second, smaller line: where the maintenance tool is; empty for none.
    void detailChanged(const QString &text);
    // maximum 0 asks for a busy indicator.
    void progressChanged(int value, int maximum);
    // Shown modally by the listener: the run goes on only once the signal returns, so it must
    // be connected directly. Without a listener the run goes on at once.
    void messageRequested(UpdateRun::Message kind, const QString &title, const QString &text);
    // Emitted once, when the outcome has been reported to the client and the log.
    void finished(bool success);
    // The tool has shown no sign of work for UpdateHangWatch::limitMs(), or shows one again.
    void toolLooksHung(bool hung);
    // The run waits in the background for the new version's client, which has a window of its
    // own; it comes to the front again for a failure.
    void backgroundChanged(bool background);

private:
    void prepareUpdate();
    void finishPreparation();
    bool checkExecutables();
    void refuseAsRunning();
    void announceReady();
    void waitForConfirmation();
    void waitForApplicationExit();
    void offerHandover(const RunningProcesses &processes);
    void startUpdate();
    void sweepLeftovers();
    void backUpInstallation();
    void endToolLeftovers();
    bool writeJournal(UpdateJournal::Stage stage, const UpdateJournal::Process &tool, QString &error);
    void startMaintenanceTool();
    void readToolOutput();
    void handleToolError(QProcess::ProcessError error);
    void handleToolFinished(int exitCode, QProcess::ExitStatus exitStatus);
    // Asks the tool to end, and kills it when it has not ended in time.
    void endTool();
    // The new version stands only once its client has proven that it starts.
    void startNewVersion();
    void handleStartCheck(UpdateStartCheck::Outcome outcome);
    void failStart();
    void finishSuccessfully();
    void flushNewVersion();
    void flushInstallation(const std::function<void(const QString &error)> &done);
    void finishFlushed(bool flushed);
    void finishWithError(const QString &message, bool restartClient);
    void reportFailure(QString details, bool restart, const QString &restoreError, bool restored,
                       const QString &flushError = QString());
    // The barrier before the journal or a backup goes (UpdateDurability::flush), on a worker
    // thread: the installation, and alsoDirs, on the disk. Its time or its failure goes into log.
    bool flushToDisk(const QString &backupDir, const QStringList &alsoDirs, QByteArray &log,
                     QString &error) const;
    QString flushFailureText(const QString &error, const QString &backupDir) const;
    void removeBackup();
    static void settleRemovals(const QString &stateDir);
    QString failureText(const QString &details) const;
    QString interruptedText() const;
    RunningProcesses runningClients() const;
    bool startClient();

    // Runs work on a worker thread and then, back on this object's thread, done; an end request
    // that came in meanwhile is handled once done has run.
    void runOnWorker(std::function<void()> work, std::function<void()> done);
    bool onWorker() const { return m_worker != nullptr; }
    void setStatus(const QString &text);
    void syncLog();
    void setDetail(const QString &text);
    void setProgress(int value, int maximum);
    void trackProgress(UpdateBackup &backup);
    void showBackupProgress();
    bool endRequested();

    QString ownFilePath(const QString &name) const;
    QString stateFilePath(const QString &name) const;
    QString logPath() const;
    // The name of the installation's log for the installation with this identity.
    static QString logFileName(const QString &identity);
    void appendLog(const QByteArray &data);
    // The one place the log is opened. privateOnly: the installation's log belongs to another
    // run. Lines kept for it before it was open are written first.
    void openLog(bool privateOnly = false);
    bool writeHandoffFile(const QByteArray &record);
    bool clientConfirmed() const;

    QString m_maintenanceTool;
    QString m_repository;
    QString m_application;
    QString m_workingDirectory;
    QString m_handoffFile;
    QStringList m_applicationArguments;
    QString m_expectedVersion;
    UpdateBackup m_backup;
    // Tells the next updater that the cache directory is in use; it goes after the directory.
    std::unique_ptr<QLockFile> m_tempDirOwner;
    std::unique_ptr<QTemporaryDir> m_tempDir;
    // The installation's one lock, once preparation has tried to take it; and the lock that an
    // older updater of the installation left in the temporary directory, held so that none
    // starts on it meanwhile.
    std::unique_ptr<UpdateInstallLock> m_lock;
    std::unique_ptr<QLockFile> m_legacyLock;
    // The installation's identity (UpdateIdentity::key) and the numbers behind it, taken once at
    // the start.
    QString m_identity;
    UpdateIdentity::Numbers m_numbers;
    // The private state directory (UpdateState): the lock, the journal, the backups and the log.
    QString m_stateDir;
    bool m_stateReady = false;
    // Where the maintenance tool's cache goes and where older updaters left their files: the
    // temporary directory, or the nearest directory above it outside the installation.
    QString m_ownFilesDir;
    // Log lines from before the log was open.
    QStringList m_pendingLog;
    UpdateToolProcess *m_process;
    // Room for the last record on the handoff file's disk, from the client's confirmation on.
    UpdateHandoffReserve m_handoffReserve;
    QFile m_logFile;
    QString m_logPath; // the file m_logFile writes; a QFile opened from a descriptor has no name
    bool m_logFailed = false; // no log could be opened, so none is named
    bool m_finished = false;
    bool m_reported = false;
    QElapsedTimer m_timer;
    QByteArray m_logTail;
    int m_toolRuns = 0;
    UpdateToolStage m_toolStage;
    UpdateStartCheck *m_startCheck;
    // What components.xml names once the tool is done, for the message when it does not start.
    QString m_newVersion;
    // The failure text instead of the one given, when the installation could not be put back.
    QString m_unrestoredMessage;
    // This run's journal, once its backup is complete.
    UpdateJournal m_journal;
    bool m_journalWritten = false;
    // A login recovery's "ready" for a client of the installation that runs meanwhile.
    enum class Handover { NotOffered, Offered, Settled };
    Handover m_handover = Handover::NotOffered;
    QElapsedTimer m_handoverClock;
    bool m_terminating = false;
    bool m_aborting = false;
    // Marks the journal as the sign of a live run while the tool works.
    QTimer *m_journalTouch;
    // Tells when the tool looks hung, so that the user may end it.
    UpdateHangWatch *m_hangWatch;
    // The way back from an earlier run that died half way, and the whole of a --recover.
    UpdateRecovery *m_recovery;

    QString m_status;
    QString m_detail;
    int m_progressValue = 0;
    int m_progressMaximum = 0;
    QThread *m_worker = nullptr;
    std::function<void()> m_workerDone;
    // The latest progress of the backup threads, taken over by this thread when it gets to it.
    QMutex m_progressMutex;
    UpdateBackupProgress m_backupProgress;
    std::atomic<bool> m_progressPosted{ false };

    friend class UpdateRecovery;
    friend class tst_UpdateDialog;
    friend class tst_UpdateRun;
    friend class tst_UpdateWorkflow;
    friend class tst_UpdateStages;
};

#endif // UPDATE_RUN_H
