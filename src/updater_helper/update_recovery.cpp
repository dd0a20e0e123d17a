#include "update_recovery.h"

#include "update_autostart.h"
#include "update_dialog_text.h"
#include "update_durability.h"
#include "update_file.h"
#include "update_leftovers.h"
#include "update_location.h"
#include "update_processes.h"
#include "update_run.h"
#include "update_self_copy.h"
#include "update_tool_process.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>
#include <QTimer>

namespace {

constexpr int QuitDelayMs = 500;
// How long the maintenance tool of an interrupted update may take to end by itself before it is
// killed, and how long it may take to vanish after that.
constexpr int InterruptedToolPollMs = 250;
constexpr qint64 InterruptedToolLimitMs = 29999;
constexpr qint64 InterruptedToolKillLimitMs = 5000;
// The determinate bar of the restore counts in percent of the bytes.
constexpr int ProgressMaximum = 100;

bool isRunning(const UpdateJournal::Process &process)
{
    return process.id != 0 && UpdateProcesses::startTime(process.id) == process.startTime;
}

} // namespace

UpdateRecovery::UpdateRecovery(UpdateRun &run) : QObject(&run), m_run(run) { }

UpdateRecovery::~UpdateRecovery() = default;

QString UpdateRecovery::recoveryKey(const QString &journal)
{
    return QString::fromLatin1(QCryptographicHash::hash(QFileInfo(journal).absoluteFilePath().toUtf8(),
                                                        QCryptographicHash::Sha256)
                                       .toHex()
                                       .left(32));
}

// Short, as the Windows login entry's whole command line has 260 characters.
QString UpdateRecovery::selfCopyDirFor(const QString &journal)
{
    return QDir(QFileInfo(journal).absolutePath())
            .filePath(QStringLiteral("Quorvanta-updater-") + recoveryKey(journal).left(12));
}

bool UpdateRecovery::recoveryNeeded(const QString &journal)
{
    if (UpdateJournal(QFileInfo(journal).absoluteFilePath()).exists())
        return true;
    UpdateAutostart::remove(recoveryKey(journal));
    return false;
}

void UpdateRecovery::recoverFrom(const QString &journal)
{
    m_recoveryJournal = QFileInfo(journal).absoluteFilePath();
    m_run.setStatus(dialogTr("Восстановление установки после прерванного обновления..."));
}

// The run takes its command line from the journal; the journal itself is taken over under the lock
// as at any start.
bool UpdateRecovery::prepareRecovery()
{
    UpdateJournal journal(m_recoveryJournal);
    if (!journal.exists()) {
        endQuietly();
        return false;
    }
    QString error;
    if (!journal.loadRecorded(error)) {
        m_run.m_ownFilesDir = QFileInfo(m_recoveryJournal).absolutePath();
        m_run.openLog(true);
        refuseJournal(m_recoveryJournal, error);
        return false;
    }
    const UpdateJournal::Command command = journal.command();
    m_run.m_maintenanceTool = command.maintenanceTool;
    m_run.m_repository = command.repository;
    m_run.m_application = command.application;
    m_run.m_handoffFile = command.handoffFile;
    m_run.m_applicationArguments = command.applicationArguments;
    m_run.m_expectedVersion = command.expectedVersion;
    m_run.m_workingDirectory = QFileInfo(journal.installDir()).canonicalFilePath();
    m_run.m_process->setWorkingDirectory(m_run.m_workingDirectory);
    UpdateIdentity::Numbers now;
    QString identityError;
    const Found found = m_run.m_workingDirectory.isEmpty()
                    || !UpdateIdentity::numbers(m_run.m_workingDirectory, now, identityError)
            ? Found::Other
            : compare(journal, m_run.m_workingDirectory, now);
    if (found == Found::Other) {
        m_run.m_ownFilesDir = QFileInfo(m_recoveryJournal).absolutePath();
        m_run.m_stateDir = m_run.m_ownFilesDir;
        m_run.m_stateReady = true;
        abandonInterruptedUpdate(journal);
        return false;
    }
    // Its journal bears the old number in its name; the run takes it over as its own.
    if (found == Found::DeviceChanged)
        m_changedDeviceJournal = m_recoveryJournal;
    return true;
}

UpdateRecovery::Found UpdateRecovery::compare(const UpdateJournal &journal, const QString &dir,
                                              const UpdateIdentity::Numbers &now)
{
    const UpdateIdentity::Numbers recorded = journal.numbers();
    if (journal.identity() == UpdateIdentity::keyOf(now.volume, now.index)) {
        // A directory made anew where one was deleted may get its number again, never its birth.
        const bool born = recorded.birth != 0 && now.birth != 0;
        return born && recorded.birth != now.birth ? Found::Other : Found::Same;
    }
    if (recorded.index == now.index && recorded.birth != 0 && recorded.birth == now.birth
        && QFileInfo(journal.installDir()).canonicalFilePath() == dir) {
        return Found::DeviceChanged;
    }
    return Found::Other;
}

QString UpdateRecovery::journalOfChangedDevice() const
{
    if (m_run.m_numbers.birth == 0)
        return QString();
    const QDir stateDir(m_run.m_stateDir);
    const QString own = QFileInfo(m_run.m_journal.path()).fileName();
    const QStringList names = stateDir.entryList({ QStringLiteral("Quorvanta-update-*.journal") },
                                                 QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        UpdateJournal journal(stateDir.filePath(name));
        QString error;
        if (name != own && journal.loadRecorded(error)
            && compare(journal, m_run.m_workingDirectory, m_run.m_numbers) == Found::DeviceChanged) {
            return journal.path();
        }
    }
    return QString();
}

RunningProcesses UpdateRecovery::ofInstallation(const RunningProcesses &processes) const
{
    RunningProcesses own;
    own.systemError = processes.systemError;
    const QString installDir = UpdateLocation::resolvedPath(m_run.m_workingDirectory).toCaseFolded();
    for (const QString &id : processes.processIds) {
        const QString program = UpdateProcesses::executablePath(id.toLongLong());
        if (program.isEmpty()
            || UpdateLocation::liesInside(UpdateLocation::resolvedPath(program).toCaseFolded(), installDir)) {
            own.processIds.append(id);
        }
    }
    return own;
}

bool UpdateRecovery::journalReadable(const UpdateJournal &journal, QString &error) const
{
    UpdateJournal readBack(journal.path());
    QString readError;
    if (readBack.load(m_run.m_identity, readError))
        return true;
    error = QStringLiteral("it cannot be read back: ") + readError;
    return false;
}

// The installation the journal names is gone, or another directory stands at its path: nothing is
// put back over it. The backup is put back into a folder of its own instead, the client is told
// once, and the journal goes with its login entry, so that no later login asks again.
void UpdateRecovery::abandonInterruptedUpdate(const UpdateJournal &journal)
{
    m_interrupted = journal;
    // Its maker's lock: held, another updater is at work on it.
    if (!UpdateLeftovers::claim(journal.backupDir())->isLocked()) {
        m_run.refuseAsRunning();
        return;
    }
    if (!m_run.m_logFile.isOpen())
        m_run.openLog(true);
    QTemporaryDir keptDir(QDir(QFileInfo(journal.path()).absolutePath())
                                  .filePath(QStringLiteral("Quorvanta-update-kept-XXXXXX")));
    keptDir.setAutoRemove(false);
    if (!keptDir.isValid()) {
        m_run.finishWithError(dialogTr("Не удалось создать временный каталог обновления."), false);
        return;
    }
    const QString kept = keptDir.path();
    m_run.appendLog("The installation " + QDir::toNativeSeparators(journal.installDir()).toUtf8()
                    + " of the interrupted update is gone or was replaced; its backup goes to "
                    + QDir::toNativeSeparators(kept).toUtf8() + ".\n");
    m_interruptedBackup = std::make_unique<UpdateBackup>();
    UpdateBackup *backup = m_interruptedBackup.get();
    const QString backupDir = journal.backupDir();
    auto error = std::make_shared<QString>();
    auto done = std::make_shared<bool>(false);
    auto flushError = std::make_shared<QString>();
    m_run.runOnWorker([backup, kept, backupDir, error, done, flushError] {
                          *done = backup->openMoved(kept, backupDir, *error) && backup->restore(*error);
                          // The backup goes once the journal does: a power cut must not find its
                          // copy in the kept folder still only in the page cache. Every file of
                          // it is new, so none is passed over for matching the manifest.
                          if (*done)
                              UpdateDurability::flush(kept, QString(), {}, *flushError);
                      },
                      [this, kept, error, done, flushError] {
                          if (!*done || !flushError->isEmpty()) {
                              failRestore(*error, *flushError);
                              return;
                          }
                          m_keptDir = kept;
                          finishAbandoned();
                      });
}

// A restore that failed, or whose result could not be flushed to disk: then the journal and its
// backup stay, and the next start puts them back again.
void UpdateRecovery::failRestore(const QString &restoreError, const QString &flushError)
{
    if (!flushError.isEmpty())
        m_interruptedBackup->keepDirectory();
    m_interruptedBackup.reset();
    m_run.finishWithError(flushError.isEmpty() ? restoreError
                                               : m_run.flushFailureText(flushError, m_interrupted.backupDir()),
                          false);
}

void UpdateRecovery::finishAbandoned()
{
    const QString text = dialogTr("Прерванное обновление не удалось завершить: установка %1 удалена или "
                                  "заменена. Резервная копия сохранена в %2.")
                                 .arg(QDir::toNativeSeparators(m_interrupted.installDir()),
                                      QDir::toNativeSeparators(m_keptDir));
    m_run.appendLog("Interrupted update record " + QDir::toNativeSeparators(m_interrupted.path()).toUtf8()
                    + " abandoned; the backup is kept in " + QDir::toNativeSeparators(m_keptDir).toUtf8()
                    + ".\n");
    // The record first: a kill after the journal's removal must not leave the client's old word.
    // An update that found the journal tells its own client as it fails below.
    if (isLoginRecovery() && !m_run.writeHandoffFile(QByteArrayLiteral("error\n") + m_run.failureText(text).toUtf8()))
        m_run.appendLog("The outcome could not be written to " + QDir::toNativeSeparators(m_run.m_handoffFile).toUtf8() + ".\n");
    if (!removeJournal(m_interrupted)) {
        m_run.appendLog("Interrupted update record " + QDir::toNativeSeparators(m_interrupted.path()).toUtf8()
                        + " could not be removed.\n");
        m_interruptedBackup->keepDirectory();
    }
    std::shared_ptr<UpdateBackup> backup(std::move(m_interruptedBackup));
    m_run.runOnWorker([backup, stateDir = m_run.m_stateDir] {
                          backup->removeDirectory();
                          UpdateRun::settleRemovals(stateDir);
                      },
                      [this, text] {
                          if (!isLoginRecovery()) {
                              // The user started an update: the one message is shown there.
                              m_run.finishWithError(text, false);
                              return;
                          }
                          m_run.syncLog();
                          m_run.m_logFile.close();
                          m_run.m_finished = true;
                          m_run.m_reported = true;
                          emit m_run.finished(true);
                          QCoreApplication::quit();
                      });
}

void UpdateRecovery::refuseQuietly()
{
    // The installation's log is the other run's; the session's log gets the line.
    qInfo("Recovery from %s not started: another updater of the installation is at work.",
          qPrintable(QDir::toNativeSeparators(m_recoveryJournal)));
    registerAgain();
    m_run.m_finished = true;
    m_run.m_reported = true;
    emit m_run.finished(true);
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
}

void UpdateRecovery::registerAgain()
{
    const QString program = QCoreApplication::applicationFilePath();
    const QString journal = QDir(QFileInfo(program).absolutePath()).relativeFilePath(m_recoveryJournal);
    QString error;
    if (!UpdateAutostart::add(recoveryKey(m_recoveryJournal), program,
                              { QStringLiteral("--recover"), QDir::toNativeSeparators(journal) }, error)) {
        m_run.appendLog("The login entry could not be registered again: " + error.toUtf8() + '\n');
    }
}

// A journal that cannot be vouched for leaves everything as it is.
void UpdateRecovery::refuseJournal(const QString &path, const QString &error)
{
    m_run.appendLog("Interrupted update record " + QDir::toNativeSeparators(path).toUtf8()
                    + " not used: " + error.toUtf8() + ".\n");
    m_run.finishWithError(dialogTr("Запись о прерванном обновлении %1 повреждена или относится к другой "
                                   "установке. Установка не изменена. Проверьте её и удалите эту запись, "
                                   "чтобы обновление снова стало возможным.")
                                  .arg(QDir::toNativeSeparators(path)),
                          false);
}

// Nothing to recover: the login entry that started this goes, and so does the program.
void UpdateRecovery::endQuietly()
{
    UpdateAutostart::remove(recoveryKey(m_recoveryJournal));
    m_run.m_finished = true;
    m_run.m_reported = true;
    emit m_run.finished(true);
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
}

// A journal left by a run whose updater died: its tool is waited for here, its backup is put back
// once the client has exited. A journal that cannot be vouched for leaves everything as it is.
//
// Once no other run has the installation, the log is opened: every later failure lands in it.
bool UpdateRecovery::takeOverInterruptedUpdate()
{
    // An older updater kept its journal in the temporary directory; it is the way back only
    // while this directory holds none.
    QString path = m_run.m_journal.path();
    // A disk that came back under another number: its journal bears the old one in its name.
    if (!m_run.m_journal.exists() && m_changedDeviceJournal.isEmpty())
        m_changedDeviceJournal = journalOfChangedDevice();
    if (!m_changedDeviceJournal.isEmpty())
        path = m_changedDeviceJournal;
    const bool legacy = path == m_run.m_journal.path() && !m_run.m_journal.exists();
    if (legacy) {
        path = UpdateLeftovers::legacyJournal(m_run.m_ownFilesDir, m_run.m_workingDirectory, m_run.m_pendingLog);
        if (path.isEmpty()) {
            m_run.openLog();
            return true;
        }
    }
    UpdateJournal journal(path);
    QString error;
    bool otherInstallation = false;
    const bool loaded = path == m_changedDeviceJournal ? journal.loadRecorded(error)
                                                       : journal.load(m_run.m_identity, error, &otherInstallation);
    // Older updaters keyed their files on the case-folded path: "quorvanta" finds the journal of
    // "Quorvanta" there, which is that installation's next updater's to act on.
    if (legacy && otherInstallation) {
        m_run.openLog();
        m_run.appendLog("Left alone, an older updater's record of another installation: "
                  + QDir::toNativeSeparators(path).toUtf8() + ".\n");
        return true;
    }
    if (loaded && isRunning(journal.owner())) {
        // Its updater runs on, although the lock was free: nothing here is this run's to touch.
        m_run.refuseAsRunning();
        return false;
    }
    if (loaded)
        keepInterruptedLog(journal);
    m_run.openLog();
    if (!error.isEmpty()) {
        refuseJournal(path, error);
        return false;
    }
    switch (compare(journal, m_run.m_workingDirectory, m_run.m_numbers)) {
    case Found::Same:
        break;
    case Found::DeviceChanged:
        m_run.appendLog(QStringLiteral("The installation's device number changed from %1 to %2\n")
                                .arg(journal.numbers().volume)
                                .arg(m_run.m_numbers.volume)
                                .toUtf8());
        break;
    case Found::Other:
        abandonInterruptedUpdate(journal);
        return false;
    }
    // The same directory at another path: it is put back where it is now.
    m_moved = QFileInfo(journal.installDir()).canonicalFilePath() != m_run.m_workingDirectory;
    if (m_moved) {
        m_run.appendLog("The installation moved from " + QDir::toNativeSeparators(journal.installDir()).toUtf8()
                        + " to " + QDir::toNativeSeparators(m_run.m_workingDirectory).toUtf8() + ".\n");
    }
    m_interrupted = journal;
    m_recovering = true;
    return true;
}

void UpdateRecovery::startRestore()
{
    m_run.setStatus(dialogTr("Восстановление установки после прерванного обновления..."));
    m_interruptedToolTimer.start();
    waitForInterruptedTool();
}

// The tool that the dead updater started may still be at work on the installation.
void UpdateRecovery::waitForInterruptedTool()
{
    if (m_run.m_finished)
        return;
    const UpdateJournal::Process tool = m_interrupted.tool();
    // While its tool runs, the interrupted run is alive: what the tool changes meanwhile is
    // rolled back, not kept as the user's.
    const bool running = isRunning(tool);
    if (running || m_interruptedToolSeen)
        UpdateFile::touchRecord(m_interrupted.path());
    m_interruptedToolSeen = running;
    if (!running) {
        endInterruptedTool();
        return;
    }
    if (!m_interruptedToolKilled && m_interruptedToolTimer.elapsed() > InterruptedToolLimitMs) {
        m_run.appendLog("The maintenance tool of the interrupted update (PID " + QByteArray::number(tool.id)
                  + ") still runs; killing it.\n");
        UpdateProcesses::kill(tool.id);
        m_interruptedToolKilled = true;
        m_interruptedToolTimer.restart();
    } else if (m_interruptedToolKilled
               && m_interruptedToolTimer.elapsed() > InterruptedToolKillLimitMs) {
        m_run.finishWithError(dialogTr("Не удалось завершить maintenancetool.exe прерванного обновления "
                           "(процесс %1).")
                                .arg(tool.id),
                        false);
        return;
    }
    QTimer::singleShot(InterruptedToolPollMs, this, &UpdateRecovery::waitForInterruptedTool);
}

// What the interrupted run's tool left running (its children, which may write on) ends before
// anything is put back.
void UpdateRecovery::endInterruptedTool()
{
    const UpdateJournal::Process tool = m_interrupted.tool();
    auto ended = std::make_shared<QStringList>();
    auto error = std::make_shared<QString>();
    auto done = std::make_shared<bool>(false);
    m_run.runOnWorker([tool, ended, error, done] {
                    *done = UpdateToolProcess::endInterruptedTool(tool.id, tool.startTime, *ended,
                                                                  *error);
                },
                [this, ended, error, done] {
                    if (!ended->isEmpty()) {
                        m_run.appendLog("Ended what the interrupted update's maintenance tool left running: "
                                  + ended->join(QStringLiteral(", ")).toUtf8() + ".\n");
                    }
                    if (!*done) {
                        m_run.appendLog("Could not end what the interrupted update's maintenance tool left "
                                  "running: "
                                  + error->toUtf8() + ".\n");
                    }
                    if (m_run.endRequested())
                        return;
                    m_run.sweepLeftovers();
                });
}

// The installation as the interrupted run found it, before this run backs it up; its journal goes
// first, then its backup, so that no journal ever names a backup that is gone.
void UpdateRecovery::restoreInterruptedUpdate()
{
    m_recovering = false;
    m_run.setStatus(dialogTr("Восстановление установки после прерванного обновления..."));
    m_interruptedBackup = std::make_unique<UpdateBackup>();
    UpdateBackup *interrupted = m_interruptedBackup.get();
    m_run.trackProgress(*interrupted);
    interrupted->setOwnPaths({ m_run.logPath(), m_run.m_lock->fileName(), m_run.m_tempDir->path(),
                               m_run.m_tempDirOwner->fileName(), m_run.m_journal.path(),
                               m_interrupted.selfCopyDir() });
    // The journal's time is the interrupted run's last sign of life: what changed later than that
    // was changed by someone else, and is kept before it is replaced. A recovery killed half way
    // recorded both that time and its kept folder, and the next one goes on with them.
    const QString journalDir = QFileInfo(m_interrupted.path()).absolutePath();
    qint64 lastSign = m_interrupted.lastSignOfLife();
    QString kept = m_interrupted.keptDir();
    if (lastSign == 0 || kept.isEmpty() || !QFileInfo(kept).isDir() || QFileInfo(kept).isSymLink()) {
        if (lastSign == 0)
            lastSign = QFileInfo(m_interrupted.path()).lastModified().toMSecsSinceEpoch();
        QTemporaryDir keptDir(QDir(journalDir).filePath(QStringLiteral("Quorvanta-update-kept-XXXXXX")));
        keptDir.setAutoRemove(false);
        // Without a folder of its own the restore is refused, as it cannot make this one: nothing
        // that arrived after the crash goes with the backup.
        kept = keptDir.isValid() ? keptDir.path()
                                 : QDir(journalDir).filePath(QStringLiteral("Quorvanta-update-kept-%1")
                                                                     .arg(QCoreApplication::applicationPid()));
        m_interrupted.setLastSignOfLife(lastSign);
        m_interrupted.setKeptDir(kept);
        QString error;
        if (!m_interrupted.save(error))
            m_run.appendLog("Interrupted update record not updated with its kept folder: " + error.toUtf8() + '\n');
    }
    interrupted->setKeepChangedAfter(lastSign, kept);
    const QString installDir = m_run.m_workingDirectory;
    const QString backupDir = m_interrupted.backupDir();
    auto error = std::make_shared<QString>();
    auto restored = std::make_shared<bool>(false);
    auto flushError = std::make_shared<QString>();
    auto flushLog = std::make_shared<QByteArray>();
    m_run.runOnWorker(
            [this, interrupted, installDir, backupDir, moved = m_moved, error, restored, kept,
             flushError, flushLog] {
                const bool opened = moved ? interrupted->openMoved(installDir, backupDir, *error)
                                          : interrupted->open(installDir, backupDir, *error);
                *restored = opened && interrupted->restore(*error);
                // A power cut after the journal's removal would otherwise find the restored
                // files, and what was kept of the user's, still only in the page cache.
                if (*restored) {
                    const QStringList keptDirs = QFileInfo(kept).isDir() ? QStringList{ kept } : QStringList();
                    m_run.flushToDisk(backupDir, keptDirs, *flushLog, *flushError);
                }
            },
            [this, error, restored, kept, flushError, flushLog] {
                m_interruptedBackup->setProgressHandler({});
                m_run.appendLog(*flushLog);
                const QStringList keptEntries = m_interruptedBackup->keptEntries();
                if (!keptEntries.isEmpty()) {
                    m_run.appendLog("Changed after the interrupted update, kept in "
                              + QDir::toNativeSeparators(kept).toUtf8() + ": "
                              + keptEntries.join(QStringLiteral(", ")).toUtf8() + ".\n");
                }
                // What a killed recovery kept there before counts as well.
                if (!QDir(kept).isEmpty())
                    m_keptDir = kept;
                else if (*restored)
                    QDir().rmdir(kept);
                if (!*restored || !flushError->isEmpty()) {
                    failRestore(*error, *flushError);
                    return;
                }
                m_run.setProgress(ProgressMaximum, ProgressMaximum);
                m_run.appendLog("Interrupted update found; installation restored from "
                          + QDir::toNativeSeparators(m_interrupted.backupDir()).toUtf8() + ".\n");
                if (isLoginRecovery()) {
                    finishRecovery();
                    return;
                }
                if (!removeJournal(m_interrupted)) {
                    m_run.appendLog("Interrupted update record "
                              + QDir::toNativeSeparators(m_interrupted.path()).toUtf8()
                              + " could not be removed.\n");
                    // No journal may name a backup that is gone.
                    m_interruptedBackup->keepDirectory();
                }
                if (m_run.endRequested())
                    return;
                if (!m_run.checkExecutables())
                    return;
                m_run.backUpInstallation();
            });
}

// The installation is back; the client learns that its update was interrupted, and what was kept.
// The record comes before the journal goes: a kill in between leaves a journal, whose next
// recovery writes the record again, and never a client's word of an earlier stage.
void UpdateRecovery::finishRecovery()
{
    m_run.m_finished = true;
    m_run.m_reported = true;
    QString details = dialogTr("Обновление было прервано; установка восстановлена.");
    if (!m_keptDir.isEmpty())
        details += QStringLiteral("\n\n") + keptText();
    if (!m_interruptedLog.isEmpty())
        details += QStringLiteral("\n\n") + interruptedLogText();
    const QString text = m_run.failureText(details);
    m_run.appendLog(QByteArrayLiteral("\nRecovery finished: ") + details.toUtf8() + '\n');
    if (!m_run.m_handoffFile.isEmpty() && !m_run.writeHandoffFile(QByteArrayLiteral("error\n") + text.toUtf8()))
        m_run.appendLog("The outcome could not be written to " + QDir::toNativeSeparators(m_run.m_handoffFile).toUtf8() + ".\n");
    if (!removeJournal(m_interrupted)) {
        m_run.appendLog("Interrupted update record " + QDir::toNativeSeparators(m_interrupted.path()).toUtf8()
                        + " could not be removed.\n");
        // No journal may name a backup that is gone.
        if (m_interruptedBackup)
            m_interruptedBackup->keepDirectory();
    }
    m_run.setDetail(QString());
    m_run.setProgress(1, 1);
    const RunningProcesses processes = m_run.runningClients();
    const bool clientRuns = processes.systemError != 0 || !processes.processIds.isEmpty();
    if (!clientRuns && QFileInfo::exists(m_run.m_application) && !m_run.startClient())
        m_run.appendLog("The client " + QDir::toNativeSeparators(m_run.m_application).toUtf8() + " could not be started.\n");
    endRecovery();
}

void UpdateRecovery::endRecovery()
{
    m_run.syncLog();
    m_run.m_logFile.close();
    m_run.m_lock.reset();
    // Its journal is gone already, so no run takes this backup for a way back any more.
    std::shared_ptr<UpdateBackup> backup(std::move(m_interruptedBackup));
    m_run.runOnWorker([backup, stateDir = m_run.m_stateDir] {
        if (backup)
            backup->removeDirectory();
        UpdateRun::settleRemovals(stateDir);
    }, [] {});
    emit m_run.finished(true);
    QTimer::singleShot(QuitDelayMs, QCoreApplication::instance(), &QCoreApplication::quit);
}

void UpdateRecovery::resumeInterruptedUpdate()
{
    if (m_interrupted.stage() == UpdateJournal::Starting)
        keepInterruptedUpdate();
    else
        restoreInterruptedUpdate();
}

// The interrupted run had put the new version in place, flushed it to disk and started its
// client, which had not yet proven its start: nothing had failed, so the new version stays. Its
// journal goes, then its backup.
void UpdateRecovery::keepInterruptedUpdate()
{
    m_recovering = false;
    m_run.setStatus(dialogTr("Завершение прерванного обновления..."));
    m_run.appendLog(QByteArrayLiteral("The interrupted update had installed the new version and started "
                                      "its client; its start was not confirmed. The new version is kept.\n"));
    m_interruptedBackup = std::make_unique<UpdateBackup>();
    UpdateBackup *interrupted = m_interruptedBackup.get();
    const QString installDir = m_run.m_workingDirectory;
    const QString backupDir = m_interrupted.backupDir();
    auto error = std::make_shared<QString>();
    auto opened = std::make_shared<bool>(false);
    m_run.runOnWorker([interrupted, installDir, backupDir, error, opened] {
                          *opened = interrupted->open(installDir, backupDir, *error);
                          if (*opened)
                              interrupted->discard();
                      },
                      [this, error, opened] {
                          // Left for a later sweep, which removes a backup that no journal names.
                          if (!*opened) {
                              m_run.appendLog("The interrupted update's backup is left as it is: "
                                              + error->toUtf8() + ".\n");
                              m_interruptedBackup.reset();
                          }
                          if (!removeJournal(m_interrupted)) {
                              m_run.appendLog("Interrupted update record "
                                              + QDir::toNativeSeparators(m_interrupted.path()).toUtf8()
                                              + " could not be removed.\n");
                              if (m_interruptedBackup)
                                  m_interruptedBackup->keepDirectory();
                          }
                          if (!isLoginRecovery()) {
                              // The backup goes with this run's own, as after a restore.
                              if (!m_run.endRequested() && m_run.checkExecutables())
                                  m_run.backUpInstallation();
                              return;
                          }
                          m_run.m_finished = true;
                          m_run.m_reported = true;
                          m_run.appendLog(QByteArrayLiteral("\nRecovery finished: the update is kept.\n"));
                          m_run.setProgress(1, 1);
                          endRecovery();
                      });
}

void UpdateRecovery::registerRecovery(QByteArray &log)
{
    const QString key = recoveryKey(m_run.m_journal.path());
    const QString dir = selfCopyDirFor(m_run.m_journal.path());
    QString program;
    QString error;
    // Without them the journal still leads the next start of the updater to the backup.
    if (!UpdateSelfCopy::create(dir, program, error)) {
        log += "No copy of the updater for a recovery at login: " + error.toUtf8() + '\n';
        QDir(dir).removeRecursively();
        return;
    }
    // Named from the copy's own directory, which lies beside it: the line stays short.
    const QString journal = QDir(QFileInfo(program).absolutePath()).relativeFilePath(m_run.m_journal.path());
    if (!UpdateAutostart::add(key, program, { QStringLiteral("--recover"), QDir::toNativeSeparators(journal) }, error)) {
        log += "No login entry for a recovery: " + error.toUtf8() + '\n';
        QDir(dir).removeRecursively();
        return;
    }
    m_run.m_journal.setAutostartKey(key);
    m_run.m_journal.setSelfCopyDir(dir);
    if (!m_run.m_journal.save(error)) {
        log += "Journal not updated with the login entry: " + error.toUtf8() + '\n';
        m_run.m_journal.setAutostartKey(QString());
        m_run.m_journal.setSelfCopyDir(QString());
        UpdateAutostart::remove(key);
        QDir(dir).removeRecursively();
        return;
    }
}

bool UpdateRecovery::removeJournal(UpdateJournal &journal)
{
    // The journal first: a login entry or a copy that outlives it finds nothing to do and goes
    // (recoveryNeeded, the sweep), while a journal without its entry would wait for the next start.
    if (!journal.remove())
        return false;
    if (!journal.autostartKey().isEmpty() && !UpdateAutostart::remove(journal.autostartKey())) {
        m_run.appendLog("Login entry " + QDir::toNativeSeparators(UpdateAutostart::entryPath(journal.autostartKey())).toUtf8()
                  + " could not be removed.\n");
    }
    // On Windows a recovery's own copy is still in use and stays.
    if (!journal.selfCopyDir().isEmpty() && !QDir(journal.selfCopyDir()).removeRecursively()) {
        m_run.appendLog("Updater copy " + QDir::toNativeSeparators(journal.selfCopyDir()).toUtf8()
                  + " could not be removed.\n");
    }
    return true;
}

// The log is opened anew for this run: the interrupted run's, which holds its tool's output up to
// the kill, is kept beside it, in place of an older one kept so.
void UpdateRecovery::keepInterruptedLog(const UpdateJournal &journal)
{
    const QDir stateDir(m_run.m_stateDir);
    const QString log = stateDir.filePath(UpdateRun::logFileName(journal.identity()));
    const QString kept = stateDir.filePath(UpdateRun::logFileName(m_run.m_identity) + QStringLiteral(".1"));
    const QFileInfo info(log);
    if (!info.isFile() || info.isSymLink())
        return;
    QFile::remove(kept);
    if (QFile::rename(log, kept))
        m_interruptedLog = kept;
    else
        m_run.m_pendingLog.append(QStringLiteral("The interrupted update's log could not be kept as ") + kept);
}

QString UpdateRecovery::interruptedLogText() const
{
    return dialogTr("Лог прерванного обновления с выводом программы установки сохранён в %1.")
            .arg(QDir::toNativeSeparators(m_interruptedLog));
}

QString UpdateRecovery::keptText() const
{
    return dialogTr("Изменённые после прерванного обновления файлы сохранены в %1.")
            .arg(QDir::toNativeSeparators(m_keptDir));
}
