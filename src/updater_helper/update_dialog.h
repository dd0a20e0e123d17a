#ifndef UPDATE_DIALOG_H
#define UPDATE_DIALOG_H

#include "update_backup.h"
#include "update_journal.h"
#include "update_processes.h"
#include "update_tool_process.h"

#include <QByteArray>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QLabel;
class QLockFile;
class QProgressBar;
class QPushButton;

// The updater's only window and the owner of everything one update run uses. The run is a chain
// of stages on the GUI thread, each started by a single-shot timer or by a signal of the
// maintenance tool process, and every failure ends in finishWithError.
//
// No Q_OBJECT on purpose: tr() is QDialog::tr, so the window's texts share the "QDialog" context.
class UpdateDialog : public QDialog
{
public:
    UpdateDialog(QString maintenanceTool, QString repository, QString application,
                 QString workingDirectory, QString handoffFile, QStringList applicationArguments,
                 QString expectedVersion, QWidget *parent = nullptr);
    ~UpdateDialog() override;

    void reject() override;

    // Ends the run because the updater is asked to end (a signal, the session's end): the tool is
    // ended, the installation put back and the failure recorded, without a message box or a
    // restart of the client; then the event loop quits with 0. A run that has already ended just
    // quits; a second request changes nothing.
    void terminate();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void prepareUpdate();
    bool takeOverInterruptedUpdate();
    void waitForInterruptedTool();
    void announceReady();
    void waitForConfirmation();
    void waitForApplicationExit();
    void startUpdate();
    bool restoreInterruptedUpdate();
    bool writeJournal(UpdateJournal::Stage stage, const UpdateJournal::Process &tool, QString &error);
    void startMaintenanceTool();
    void readToolOutput();
    void handleToolError(QProcess::ProcessError error);
    void handleToolFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void finishWithError(const QString &message, bool restartClient);
    QString failureText(const QString &details) const;
    QString interruptedText() const;
    RunningProcesses runningClients() const;
    bool startClient() const;

    QString ownFilePath(const QString &name) const;
    QString logPath() const;
    void appendLog(const QByteArray &data);
    void openLog();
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
    std::unique_ptr<QLockFile> m_lock;
    // Where the lock, the log and the cache live: the temporary directory, or, as preparation
    // decides, the nearest directory above it outside the installation, so that no restore ever
    // rolls them back.
    QString m_ownFilesDir;
    QLabel *m_statusLabel;
    QProgressBar *m_progressBar;
    QPushButton *m_closeButton;
    UpdateToolProcess *m_process;
    QFile m_logFile;
    QString m_logPath; // the file m_logFile writes; a QFile opened from a descriptor has no name
    bool m_finished;
    QElapsedTimer m_timer;
    QByteArray m_logTail;
    int m_toolRuns = 0;
    // This run's journal, once its backup is complete; and the journal of an earlier run that
    // died half way, whose backup is put back before this run's own is taken.
    UpdateJournal m_journal;
    bool m_journalWritten = false;
    UpdateJournal m_interrupted;
    bool m_recovering = false;
    QElapsedTimer m_interruptedToolTimer;
    bool m_interruptedToolKilled = false;
    bool m_terminating = false;

    friend class tst_UpdateDialog;
    friend class tst_UpdateRun;
    friend class tst_UpdateWorkflow;
};

#endif // UPDATE_DIALOG_H
