#include "update_run.h"

#include "update_autostart.h"
#include "update_dialog_text.h"
#include "update_durability.h"
#include "update_file.h"
#include "update_identity.h"
#include "update_installation.h"
#include "update_leftovers.h"
#include "update_location.h"
#include "update_processes.h"
#include "update_recovery.h"
#include "update_state.h"
#include "update_tool_process.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLockFile>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

namespace {

constexpr qsizetype LogTailSize = 16384;
constexpr int ConfirmationPollMs = 100;
constexpr qint64 ConfirmationLimitMs = 14999;
constexpr int ExitPollMs = 250;
constexpr qint64 ExitHintMs = 3000;
constexpr qint64 ExitLimitMs = 29999;
constexpr int QuitDelayMs = 500;
// How long the tool may take to end when the updater is asked to end, before it is killed.
constexpr int ToolTerminationMs = 5000;
// On Windows a file cannot be replaced while another program reads it (the client polling it, a
// virus scanner); such a reader lets go within moments.
constexpr qint64 HandoffReplaceLimitMs = 1000;
constexpr int HandoffReplacePollMs = 20;
// The maintenance tool's exit code after it updated only forced or essential components.
constexpr int EssentialComponentsUpdated = 6;
constexpr int NoUpdatesAvailable = 3;
// The determinate bar of the backup and the restore counts in percent of the bytes.
constexpr int ProgressMaximum = 100;
// How often the journal's time is renewed while the tool runs. A recovery keeps what changed more
// than 2 s after that time, as the user's; renewed only every 2 s, a busy event loop would let the
// tool's own last changes pass for the user's.
constexpr int JournalTouchMs = 1000;

// The installation's log, beside its lock and journal in the state directory.
QString logFileNameFor(const QString &identity)
{
    return QStringLiteral("Quorvanta-update-") + identity + QStringLiteral(".log");
}
// The log of a run that does not hold the installation's lock, or when something that is not
// ours stands at the installation's log.
const QString PrivateLogTemplate = QStringLiteral("Quorvanta-update-XXXXXX.log");
const QByteArray ContinueRecord = QByteArrayLiteral("continue");
// Replaced by the client's "started" (UpdaterLauncher::confirmStarted) once the new version is up.
const QByteArray StartingRecord = QByteArrayLiteral("starting");

UpdateJournal::Process thisProcess()
{
    const qint64 id = QCoreApplication::applicationPid();
    return { id, UpdateProcesses::startTime(id) };
}

// QFileInfo asks access(2), so root passes too unless the file system is read-only; a missing
// temporary directory reaches here as an empty path, since QDir::tempPath() is canonical.
bool isUsableDirectory(const QString &path)
{
    const QFileInfo info(path);
    return !path.isEmpty() && info.isDir() && info.isWritable();
}

bool abortMarkersIn(const QByteArray &tail)
{
    return tail.contains("stopProcessesForUpdates") && tail.contains("Update aborted!");
}

} // namespace

UpdateRun::UpdateRun(QString maintenanceTool, QString repository, QString application,
                     QString workingDirectory, QString handoffFile,
                     QStringList applicationArguments, QString expectedVersion, QObject *parent)
    : QObject(parent),
      m_maintenanceTool(std::move(maintenanceTool)),
      m_repository(std::move(repository)),
      m_application(std::move(application)),
      // Resolved once: a textually cleaned "link/../dir" would name another directory than the
      // one the system opens. Empty when it does not exist; preparation refuses that.
      m_workingDirectory(QFileInfo(workingDirectory).canonicalFilePath()),
      m_handoffFile(std::move(handoffFile)),
      m_applicationArguments(std::move(applicationArguments)),
      m_expectedVersion(std::move(expectedVersion)),
      m_ownFilesDir(QDir::tempPath()),
      m_process(new UpdateToolProcess(this)),
      m_startCheck(new UpdateStartCheck(this)),
      m_journalTouch(new QTimer(this)),
      m_hangWatch(new UpdateHangWatch(this)),
      m_recovery(new UpdateRecovery(*this)),
      m_status(dialogTr("Выполняется обновление Quorvanta. Пожалуйста, подождите..."))
{
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setWorkingDirectory(m_workingDirectory);

    connect(m_process, &QIODevice::readyRead, this, &UpdateRun::readToolOutput);
    // Queued, so that a failed start is handled after QProcess::start has returned.
    connect(m_process, &QProcess::errorOccurred, this, &UpdateRun::handleToolError,
            Qt::QueuedConnection);
    connect(m_process, &QProcess::finished, this, &UpdateRun::handleToolFinished);
    connect(m_hangWatch, &UpdateHangWatch::hungChanged, this, [this](bool hung) {
        if (hung) {
            appendLog("The maintenance tool has shown no sign of work for "
                      + QByteArray::number(UpdateHangWatch::limitMs() / 1000.0) + " s.\n");
        }
        emit toolLooksHung(hung);
    });
    connect(m_startCheck, &UpdateStartCheck::finished, this, &UpdateRun::handleStartCheck);

    m_journalTouch->setInterval(JournalTouchMs);
    connect(m_journalTouch, &QTimer::timeout, this, [this] {
        if (!UpdateFile::touchRecord(m_journal.path()))
            appendLog("Journal " + QDir::toNativeSeparators(m_journal.path()).toUtf8() + " could not be touched.\n");
    });
}

UpdateRun::~UpdateRun()
{
    if (m_worker) {
        m_worker->wait();
        delete m_worker;
    }
    // The log's last syncs run on the pool; on Windows the process ends without the runtime's
    // teardown, which would otherwise wait for them.
    QThreadPool::globalInstance()->waitForDone();
}

void UpdateRun::start()
{
    QTimer::singleShot(0, this, &UpdateRun::prepareUpdate);
}

void UpdateRun::recoverFrom(const QString &journal)
{
    m_recovery->recoverFrom(journal);
}

bool UpdateRun::recoveryNeeded(const QString &journal)
{
    return UpdateRecovery::recoveryNeeded(journal);
}

void UpdateRun::setStatus(const QString &text)
{
    m_status = text;
    // Each stage shows as a status: after a power cut the log holds the run up to its last one.
    syncLog();
    emit statusChanged(text);
}

void UpdateRun::syncLog()
{
    UpdateFile::syncDataSoon(m_logFile);
}

void UpdateRun::setDetail(const QString &text)
{
    if (text == m_detail)
        return;
    m_detail = text;
    emit detailChanged(text);
}

void UpdateRun::setProgress(int value, int maximum)
{
    if (value == m_progressValue && maximum == m_progressMaximum)
        return;
    m_progressValue = value;
    m_progressMaximum = maximum;
    emit progressChanged(value, maximum);
}

void UpdateRun::runOnWorker(std::function<void()> work, std::function<void()> done)
{
    Q_ASSERT(!onWorker());
    m_workerDone = std::move(done);
    m_worker = QThread::create(std::move(work));
    // Delivered through this object's event loop, so the stage goes on on this thread.
    connect(m_worker, &QThread::finished, this, [this] {
        m_worker->wait();
        delete m_worker;
        m_worker = nullptr;
        const std::function<void()> done = std::move(m_workerDone);
        m_workerDone = nullptr;
        done();
    });
    m_worker->start();
}

// The backup threads report far more often than a window can show; one report at a time waits
// in the event queue, and it shows the latest figures.
void UpdateRun::trackProgress(UpdateBackup &backup)
{
    {
        QMutexLocker locker(&m_progressMutex);
        m_backupProgress = UpdateBackupProgress();
    }
    setProgress(0, ProgressMaximum);
    backup.setProgressHandler([this](const UpdateBackupProgress &progress) {
        {
            QMutexLocker locker(&m_progressMutex);
            UpdateBackupProgress &latest = m_backupProgress;
            latest.entriesDone = qMax(latest.entriesDone, progress.entriesDone);
            latest.entriesTotal = qMax(latest.entriesTotal, progress.entriesTotal);
            latest.bytesDone = qMax(latest.bytesDone, progress.bytesDone);
            latest.bytesTotal = qMax(latest.bytesTotal, progress.bytesTotal);
        }
        if (!m_progressPosted.exchange(true))
            QMetaObject::invokeMethod(this, &UpdateRun::showBackupProgress, Qt::QueuedConnection);
    });
}

void UpdateRun::showBackupProgress()
{
    m_progressPosted = false;
    if (!onWorker() || m_progressMaximum == 0)
        return;
    UpdateBackupProgress progress;
    {
        QMutexLocker locker(&m_progressMutex);
        progress = m_backupProgress;
    }
    const qint64 done = progress.bytesTotal > 0 ? progress.bytesDone : progress.entriesDone;
    const qint64 total = progress.bytesTotal > 0 ? progress.bytesTotal : progress.entriesTotal;
    if (total <= 0)
        return;
    // The whole is shown only once the stage has ended.
    const int value = int(qMin<qint64>(done * ProgressMaximum / total, ProgressMaximum - 1));
    if (value > m_progressValue)
        setProgress(value, ProgressMaximum);
}

// An end request that came while work ran on a worker thread is handled as the chain goes on.
bool UpdateRun::endRequested()
{
    if (!m_terminating || m_finished)
        return false;
    finishWithError(interruptedText(), false);
    return true;
}

void UpdateRun::prepareUpdate()
{
    if (m_finished)
        return;
    const QString noTempDir = dialogTr("Не удалось создать временный каталог обновления.");
    const QString filesMissing = dialogTr("Не найдены файлы клиента или программы обновления.");
    if (m_recovery->isLoginRecovery() && !m_recovery->prepareRecovery())
        return;
    // No directory outside such an installation can hold its backup or the updater's own files.
    if (!m_workingDirectory.isEmpty() && QFileInfo(m_workingDirectory).isRoot()) {
        finishWithError(dialogTr("Не удалось выбрать каталог резервной копии вне установки."), false);
        return;
    }
    // Known from here on, so that no later failure makes it just for a log.
    m_stateDir = UpdateState::directory(m_workingDirectory);
    // The cache and the older updaters' files: a usable temporary directory is still required.
    m_ownFilesDir = QDir::tempPath();
    if (isUsableDirectory(m_ownFilesDir))
        m_ownFilesDir = UpdateLocation::outsideInstallation(m_workingDirectory);
    if (!isUsableDirectory(m_ownFilesDir)) {
        finishWithError(noTempDir, false);
        return;
    }
    // Taken once: every later step, the lock and the journal included, means this directory,
    // whatever becomes of its path meanwhile.
    QString identityError;
    if (!m_workingDirectory.isEmpty() && UpdateIdentity::numbers(m_workingDirectory, m_numbers, identityError))
        m_identity = UpdateIdentity::keyOf(m_numbers.volume, m_numbers.index);
    // Nothing is created before the private directory is known to be safe; a failure before the
    // lock still gets a log of its own there.
    QString stateError;
    m_stateReady = UpdateState::prepare(m_stateDir, stateError);
    if (m_identity.isEmpty()) {
        if (!identityError.isEmpty())
            m_pendingLog.append(QStringLiteral("Installation not found: ") + identityError);
        finishWithError(filesMissing, false);
        return;
    }
    if (!m_stateReady) {
        finishWithError(stateError, false);
        return;
    }

    m_lock = std::make_unique<UpdateInstallLock>();
    QString lockError;
    switch (m_lock->lock(m_stateDir, m_workingDirectory, m_identity, lockError)) {
    case UpdateInstallLock::Held:
        break;
    case UpdateInstallLock::Busy:
        refuseAsRunning();
        return;
    case UpdateInstallLock::Failed: {
        m_pendingLog.append(QStringLiteral("Installation lock not taken: ") + lockError);
        QString stateError;
        finishWithError(UpdateState::isWritable(m_stateDir, stateError) ? noTempDir : stateError, false);
        return;
    }
    }
    // An older updater of this installation that still runs keeps its lock in the temporary
    // directory, and knows nothing of the one above.
    bool legacyBusy = false;
    m_legacyLock = UpdateLeftovers::legacyLock(m_ownFilesDir, m_workingDirectory, legacyBusy,
                                               m_pendingLog);
    if (legacyBusy) {
        refuseAsRunning();
        return;
    }
    m_journal = UpdateJournal(QDir(m_stateDir).filePath(UpdateJournal::fileNameFor(m_identity)));
    if (m_recovery->isLoginRecovery())
        m_journal = UpdateJournal(m_recovery->recoveryJournal());
    if (!m_recovery->takeOverInterruptedUpdate())
        return;
    // Another start recovered it while this one waited for its lock.
    if (m_recovery->isLoginRecovery() && !m_recovery->isRecovering()) {
        m_recovery->endQuietly();
        return;
    }
    finishPreparation();
}
bool UpdateRun::checkExecutables()
{
    if (QFileInfo::exists(m_maintenanceTool) && QFileInfo::exists(m_application))
        return true;
    finishWithError(dialogTr("Не найдены файлы клиента или программы обновления."), false);
    return false;
}

void UpdateRun::finishPreparation()
{
    if (endRequested())
        return;
    const QString noTempDir = dialogTr("Не удалось создать временный каталог обновления.");
    m_tempDir = std::make_unique<QTemporaryDir>(
            ownFilePath(QCoreApplication::applicationName() + QStringLiteral("-XXXXXX")));
    if (m_tempDir->isValid())
        m_tempDirOwner = UpdateLeftovers::claim(m_tempDir->path());
    if (!m_tempDir->isValid() || !m_tempDirOwner->isLocked()) {
        finishWithError(noTempDir, false);
        return;
    }
    // An interrupted update may have taken the client and the tool with it: its restore comes
    // first, and the executables are looked for after it.
    if (m_recovery->isRecovering()) {
        appendLog("Interrupted update found in " + QDir::toNativeSeparators(m_recovery->interrupted().path()).toUtf8()
                  + ".\n");
    } else if (!checkExecutables()) {
        return;
    }
    if (m_recovery->isLoginRecovery()) {
        m_timer.start();
        waitForApplicationExit();
        return;
    }
    announceReady();
}

// Another run has the installation, and the log is its own: a refusal writes none and names none.
void UpdateRun::refuseAsRunning()
{
    if (m_recovery->isLoginRecovery()) {
        m_recovery->refuseQuietly();
        return;
    }
    m_logFailed = true;
    finishWithError(dialogTr("Обновление этой установки уже выполняется."), false);
}

void UpdateRun::announceReady()
{
    setStatus(dialogTr("Ожидание закрытия Quorvanta..."));
    m_timer.start();

    if (m_handoffFile.isEmpty()) {
        waitForApplicationExit();
        return;
    }
    if (!writeHandoffFile(QByteArrayLiteral("ready"))) {
        finishWithError(dialogTr("Не удалось подготовить передачу управления обновлению."), false);
        return;
    }
    waitForConfirmation();
}

void UpdateRun::waitForConfirmation()
{
    if (m_finished)
        return;
    if (clientConfirmed()) {
        QString reserveError;
        if (!m_handoffReserve.create(m_handoffFile, reserveError))
            appendLog("No room reserved for the outcome beside the handoff file: " + reserveError.toUtf8() + '\n');
        m_timer.restart();
        waitForApplicationExit();
        return;
    }
    // The limit is looked at only after a miss, so a confirmation found late still counts.
    if (m_timer.elapsed() > ConfirmationLimitMs) {
        finishWithError(dialogTr("Клиент не подтвердил начало обновления. Повторите попытку."), false);
        return;
    }
    QTimer::singleShot(ConfirmationPollMs, this, &UpdateRun::waitForConfirmation);
}

// A client of this installation that started with the session and uses the library answers
// "ready" as it does for an update, and quits; one without it is waited for as ever. Offered once,
// to the first client seen, however late it starts.
void UpdateRun::offerHandover(const RunningProcesses &processes)
{
    if (!m_recovery->isLoginRecovery() || m_handoffFile.isEmpty())
        return;
    if (m_handover == Handover::NotOffered) {
        if (processes.processIds.isEmpty())
            return;
        m_handover = Handover::Offered;
        m_handoverClock.start();
        if (!writeHandoffFile(QByteArrayLiteral("ready"))) {
            m_handover = Handover::Settled;
            appendLog("The running client could not be offered the handover through "
                      + QDir::toNativeSeparators(m_handoffFile).toUtf8() + ".\n");
        }
        return;
    }
    if (m_handover != Handover::Offered)
        return;
    if (clientConfirmed()) {
        m_handover = Handover::Settled;
        appendLog("The running client handed over to the recovery.\n");
        QString reserveError;
        if (!m_handoffReserve.create(m_handoffFile, reserveError))
            appendLog("No room reserved for the outcome beside the handoff file: " + reserveError.toUtf8() + '\n');
        // The client quits only now, and has as long as after an update's handover.
        m_timer.restart();
    } else if (m_handoverClock.elapsed() > ConfirmationLimitMs) {
        m_handover = Handover::Settled;
        appendLog("The running client did not answer the handover.\n");
    }
}

void UpdateRun::waitForApplicationExit()
{
    if (m_finished)
        return;
    // A journal of an older updater does not name the client.
    if (m_application.isEmpty()) {
        startUpdate();
        return;
    }
    const RunningProcesses processes = runningClients();
    if (processes.systemError != 0) {
        finishWithError(dialogTr("Не удалось проверить завершение клиента (ошибка Windows %1).")
                                .arg(qulonglong(processes.systemError)),
                        false);
        return;
    }
    offerHandover(processes);
    if (!processes.processIds.isEmpty()) {
        if (m_timer.elapsed() <= ExitLimitMs) {
            if (m_timer.elapsed() >= ExitHintMs) {
                setStatus(dialogTr("Ожидание закрытия Quorvanta. Закройте также другие "
                             "копии приложения."));
            }
            QTimer::singleShot(ExitPollMs, this, &UpdateRun::waitForApplicationExit);
            return;
        }
        const QString ids = processes.processIds.join(QStringLiteral(", "));
        appendLog(QByteArrayLiteral("Update not started: running client PIDs: ") + ids.toUtf8()
                  + '\n');
        // The client may be closed by the next login.
        if (m_recovery->isLoginRecovery())
            m_recovery->registerAgain();
        QString text = dialogTr("Quorvanta ещё запущен. Закройте все его окна, включая тестовую "
                                "версию, и повторите обновление. Процессы: %1.")
                               .arg(ids);
        if (m_recovery->isLoginRecovery()) {
            text += QLatin1Char(' ')
                    + dialogTr("Когда Quorvanta будет закрыт, прерванное обновление завершится при "
                               "следующем входе в систему или запуске Quorvanta.");
        }
        finishWithError(text, false);
        return;
    }
    startUpdate();
}

void UpdateRun::startUpdate()
{
    // The tool that the dead updater started may still be at work on the installation, and on
    // its cache; it is waited for only now, so that "ready" never waits for it, and before the
    // sweep.
    if (m_recovery->isRecovering()) {
        m_recovery->startRestore();
        return;
    }
    sweepLeftovers();
}

// What dead updaters left, however much, is swept only once the client has gone: "ready" never
// waits on it, and a journal's backup is kept for its restore.
void UpdateRun::sweepLeftovers()
{
    const QString stateDir = m_stateDir;
    const QString ownFilesDir = m_ownFilesDir;
    const QString installDir = m_workingDirectory;
    const QString handoffFile = m_handoffFile;
    const QString keptBackup = m_recovery->isRecovering() ? m_recovery->interrupted().backupDir() : QString();
    // On Windows the copy that ran a recovery at login could not remove itself; with no journal
    // left and the installation's lock held, nothing runs from it any more.
    const QString recoveryCopy = m_recovery->isRecovering() ? QString() : UpdateRecovery::selfCopyDirFor(m_journal.path());
    auto removed = std::make_shared<QStringList>();
    auto log = std::make_shared<QStringList>();
    runOnWorker(
            [=] {
                UpdateLeftovers::sweep(stateDir, installDir, keptBackup, *removed, *log);
                // Older updaters' leftovers and every run's tool cache.
                UpdateLeftovers::sweep(ownFilesDir, installDir, keptBackup, *removed, *log);
                UpdateLeftovers::sweepTemporaries(handoffFile, *removed);
                const QFileInfo copy(recoveryCopy);
                if (!recoveryCopy.isEmpty() && copy.isDir() && !copy.isSymLink()) {
                    if (QDir(recoveryCopy).removeRecursively())
                        removed->append(QDir::toNativeSeparators(recoveryCopy));
                    else
                        log->append("Updater copy " + QDir::toNativeSeparators(recoveryCopy)
                                    + " could not be removed.");
                }
            },
            [this, removed, log] {
                for (const QString &line : std::as_const(*log))
                    appendLog(line.toUtf8() + '\n');
                if (!removed->isEmpty()) {
                    appendLog("Removed what interrupted updates left: "
                              + removed->join(QStringLiteral(", ")).toUtf8() + ".\n");
                }
                if (endRequested())
                    return;
                if (m_recovery->isRecovering()) {
                    m_recovery->resumeInterruptedUpdate();
                    return;
                }
                backUpInstallation();
            });
}

void UpdateRun::backUpInstallation()
{
    QString stateError;
    if (!UpdateState::isPrivate(m_stateDir, stateError)) {
        finishWithError(stateError, true);
        return;
    }
    setStatus(dialogTr("Сохранение установленной версии перед обновлением..."));
    m_backup.setOwnPaths({ logPath(), m_lock->fileName(), m_tempDir->path(),
                           m_tempDirOwner->fileName(), m_journal.path() });
    trackProgress(m_backup);
    const QString installDir = m_workingDirectory;
    const QString stateDir = m_stateDir;
    auto error = std::make_shared<QString>();
    auto created = std::make_shared<bool>(false);
    auto journalError = std::make_shared<QString>();
    auto journalSaved = std::make_shared<bool>(false);
    auto recoveryLog = std::make_shared<QByteArray>();
    // The interrupted run's backup goes only now, after its journal: no journal ever names a
    // backup that is gone.
    std::shared_ptr<UpdateBackup> interrupted(m_recovery->takeRestoredBackup());
    runOnWorker(
            [this, installDir, stateDir, error, created, interrupted, journalError, journalSaved,
             recoveryLog] {
                if (interrupted)
                    interrupted->removeDirectory();
                *created = m_backup.create(installDir, stateDir, *error);
                // The journal goes to the disk here too, off the window's thread.
                if (*created)
                    *journalSaved = writeJournal(UpdateJournal::ToolRunning, {}, *journalError);
                if (*journalSaved) {
                    m_recovery->registerRecovery(*recoveryLog);
                    *journalSaved = m_recovery->journalReadable(m_journal, *journalError);
                }
            },
            [this, error, created, journalError, journalSaved, recoveryLog] {
                m_backup.setProgressHandler({});
                if (!*created) {
                    finishWithError(*error, true);
                    return;
                }
                setProgress(ProgressMaximum, ProgressMaximum);
                appendLog(QByteArrayLiteral("Installation backup created.\n"));
                appendLog(*recoveryLog);
                // No tool runs without a journal that names the backup: it is the next updater's
                // way back.
                if (!*journalSaved) {
                    finishWithError(dialogTr("Не удалось записать журнал обновления %1: %2")
                                            .arg(QDir::toNativeSeparators(m_journal.path()),
                                                 *journalError),
                                    true);
                    return;
                }
                if (endRequested())
                    return;
                setStatus(dialogTr("Выполняется обновление Quorvanta. Пожалуйста, подождите..."));
                startMaintenanceTool();
            });
}

void UpdateRun::endToolLeftovers()
{
    QStringList ended;
    QString error;
    const bool done = m_process->endLeftovers(ended, error);
    if (!ended.isEmpty())
        appendLog("Ended what the maintenance tool left running: " + ended.join(QStringLiteral(", ")).toUtf8() + ".\n");
    if (!done)
        appendLog("Could not end what the maintenance tool left running: " + error.toUtf8() + ".\n");
}

bool UpdateRun::writeJournal(UpdateJournal::Stage stage, const UpdateJournal::Process &tool,
                             QString &error)
{
    m_journalWritten = true;
    // Checked before each write: the record is what the next updater acts on.
    if (!UpdateState::isPrivate(m_stateDir, error))
        return false;
    m_journal.setInstallDir(m_workingDirectory);
    m_journal.setIdentity(m_identity);
    m_journal.setNumbers(m_numbers);
    m_journal.setBackupDir(m_backup.backupDirectory());
    m_journal.setStage(stage);
    m_journal.setOwner(thisProcess());
    m_journal.setTool(tool);
    m_journal.setCommand({ m_maintenanceTool, m_repository, m_application, m_workingDirectory,
                           m_handoffFile, m_applicationArguments, m_expectedVersion });
    return m_journal.save(error);
}

void UpdateRun::startMaintenanceTool()
{
    if (m_finished)
        return;
    ++m_toolRuns;
    // The tool gives no share of its work that could be trusted.
    setProgress(0, 0);
    const QStringList arguments = {
        QStringLiteral("--cache-path"),
        m_tempDir->path(),
        QStringLiteral("--set-temp-repository"),
        m_repository,
        QStringLiteral("--default-answer"),
        QStringLiteral("--accept-licenses"),
        QStringLiteral("--confirm-command"),
        QStringLiteral("update"),
    };
    m_process->start(m_maintenanceTool, arguments, QIODevice::ReadWrite);
    if (m_process->state() == QProcess::NotRunning)
        return;
    // A tool that asks a question reads the end of its input at once instead of waiting for good.
    m_process->closeWriteChannel();
    const qint64 id = m_process->processId();
    QString error;
    if (!writeJournal(UpdateJournal::ToolRunning, { id, UpdateProcesses::startTime(id) }, error)) {
        // The journal still names the backup; only the wait for this tool is lost to the next run.
        appendLog("Journal not updated with the tool's PID: " + error.toUtf8() + '\n');
    }
    m_journalTouch->start();
    m_hangWatch->start(m_workingDirectory, m_tempDir->path());
}

void UpdateRun::readToolOutput()
{
    const QByteArray data = m_process->readAll();
    appendLog(data);
    if (!data.isEmpty())
        m_hangWatch->noteActivity();
    if (!m_finished && m_toolStage.feed(data))
        setDetail(m_toolStage.text());
}

void UpdateRun::handleToolError(QProcess::ProcessError error)
{
    // A crash is judged by the finish handler; only a failed start ends the run here, since
    // Qt emits no finished() for a process that never ran.
    if (error != QProcess::FailedToStart || m_finished)
        return;
    m_journalTouch->stop();
    m_hangWatch->stop();
    finishWithError(dialogTr("Не удалось запустить maintenancetool.exe: %1").arg(m_process->errorString()),
                    true);
}

void UpdateRun::handleToolFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    appendLog(m_process->readAll());
    m_journalTouch->stop();
    m_hangWatch->stop();
    // The tool's end is the run's last change to the installation.
    if (m_journalWritten)
        UpdateFile::touchRecord(m_journal.path());
    // Whatever the tool left running could write on into what is checked or put back next.
    endToolLeftovers();
    if (m_finished)
        return;
    if (m_terminating) {
        finishWithError(interruptedText(), false);
        return;
    }
    if (m_aborting) {
        finishWithError(dialogTr("Обновление прервано пользователем."), true);
        return;
    }
    if (!m_process->containmentError().isEmpty()) {
        finishWithError(dialogTr("Не удалось запустить maintenancetool.exe: %1")
                                .arg(m_process->containmentError()),
                        true);
        return;
    }

    if (exitStatus == QProcess::CrashExit) {
        finishWithError(UpdateToolProcess::crashText(exitCode), true);
        return;
    }
    if (exitCode == EssentialComponentsUpdated && m_toolRuns == 1) {
        // Forced and essential components went first; the same command updates the rest.
        appendLog(QByteArrayLiteral(
                "Essential components updated; running the maintenance tool again.\n"));
        QTimer::singleShot(0, this, &UpdateRun::startMaintenanceTool);
        return;
    }

    const bool aborted = abortMarkersIn(m_logTail);
    // An earlier run updated it already, and its updater died before it could say so. An
    // unreachable repository exits the same way, which the version tells apart.
    if (m_toolRuns == 1 && exitCode == NoUpdatesAvailable && !aborted
        && !m_expectedVersion.isEmpty()
        && UpdateInstallation::matchesVersion(m_workingDirectory, m_expectedVersion)) {
        appendLog(QStringLiteral("No update needed: version %1 is installed.\n").arg(m_expectedVersion).toUtf8());
        flushNewVersion();
        return;
    }
    const bool nothingLeft = m_toolRuns > 1 && exitCode == NoUpdatesAvailable && !aborted;
    if (!nothingLeft && exitCode != 0) {
        if (aborted) {
            finishWithError(dialogTr("Обновление отменено: осталась работающая копия Quorvanta. "
                               "Закройте все окна приложения, включая тестовую версию, и "
                               "повторите обновление."),
                            true);
        } else {
            finishWithError(dialogTr("Maintenance tool завершился с кодом %1.").arg(qlonglong(exitCode)),
                            true);
        }
        return;
    }

    if (!m_expectedVersion.isEmpty()
        && !UpdateInstallation::matchesVersion(m_workingDirectory, m_expectedVersion)) {
        finishWithError(dialogTr("Установщик завершился, но версия %1 не установлена. Проверьте журнал "
                           "и повторите обновление.")
                                .arg(m_expectedVersion),
                        true);
        return;
    }
    flushNewVersion();
}

// Until the proof, the journal keeps the backup, at a stage that tells a later run to keep the
// new version: the run that dies now has seen no failure.
void UpdateRun::startNewVersion()
{
    QString journalError;
    if (m_journalWritten && !writeJournal(UpdateJournal::Starting, {}, journalError))
        appendLog("Journal not updated before the client's start: " + journalError.toUtf8() + '\n');
    m_newVersion = UpdateInstallation::installedVersion(m_workingDirectory);
    setDetail(QString());
    setProgress(1, 1);
    setStatus(dialogTr("Обновление завершено. Запуск Quorvanta..."));
    if (!writeHandoffFile(StartingRecord)) {
        appendLog("The handoff file " + QDir::toNativeSeparators(m_handoffFile).toUtf8()
                  + " could not be written; only the client's process can prove its start.\n");
    }
    QString error;
    if (!m_startCheck->start(m_application, m_applicationArguments, m_workingDirectory,
                             m_handoffFile, error)) {
        appendLog("Client " + QDir::toNativeSeparators(m_application).toUtf8()
                  + " not started: " + error.toUtf8() + ".\n");
        failStart();
        return;
    }
    appendLog("Client started (PID " + QByteArray::number(m_startCheck->processId())
              + "); waiting for the proof that it starts.\n");
    emit backgroundChanged(true);
}

void UpdateRun::handleStartCheck(UpdateStartCheck::Outcome outcome)
{
    appendLog(m_startCheck->description() + '\n');
    if (outcome == UpdateStartCheck::Outcome::Failed)
        failStart();
    else
        finishSuccessfully();
}

// The old version comes back as after a failed tool, and its client is started again.
void UpdateRun::failStart()
{
    const QString cause = m_startCheck->cause();
    const QString oldVersion = UpdateInstallation::installedVersion(
            UpdateBackup::filesDirectory(m_backup.backupDirectory()));
    const QString newVersion = m_newVersion.isEmpty() ? m_expectedVersion : m_newVersion;
    m_unrestoredMessage = newVersion.isEmpty()
            ? dialogTr("Новая версия не запустилась (%1).").arg(cause)
            : dialogTr("Новая версия %1 не запустилась (%2).").arg(newVersion, cause);
    const QString message = newVersion.isEmpty() || oldVersion.isEmpty()
            ? dialogTr("Новая версия не запустилась (%1); восстановлена прежняя версия.").arg(cause)
            : dialogTr("Новая версия %1 не запустилась (%2); восстановлена версия %3.")
                      .arg(newVersion, cause, oldVersion);
    emit backgroundChanged(false);
    finishWithError(message, true);
}

// Answers a power cut in the half minute after the update, while what the tool wrote is still in
// the page cache: the journal says to keep the new version only once it is on the disk, so a cut
// before that puts the old one back. The flush comes before the client's start, which the
// journal's "starting" must precede; it costs the user tens of milliseconds (see README).
void UpdateRun::flushNewVersion()
{
    flushInstallation([this](const QString &error) {
        if (!error.isEmpty()) {
            m_finished = true;
            reportFailure(dialogTr("Обновление установлено, но не записано на диск."), false,
                          QString(), true, error);
            return;
        }
        if (endRequested())
            return;
        startNewVersion();
    });
}

// The installation flushed on the worker (or here, when this already runs there), its time or
// failure logged; then done, with the failure or nothing, on this thread.
void UpdateRun::flushInstallation(const std::function<void(const QString &error)> &done)
{
    auto flushError = std::make_shared<QString>();
    auto flushLog = std::make_shared<QByteArray>();
    const QString backupDir = m_backup.backupDirectory();
    const auto flush = [this, backupDir, flushError, flushLog] {
        flushToDisk(backupDir, {}, *flushLog, *flushError);
    };
    const auto finish = [this, done, flushError, flushLog] {
        appendLog(*flushLog);
        done(*flushError);
    };
    if (onWorker()) {
        flush();
        finish();
        return;
    }
    runOnWorker(flush, finish);
}

// The client has proven its start. Whatever reached the installation since the flush before it
// started is put on the disk too before the journal goes, so that no journal's removal ever comes
// before a flush of what it guarded; a failure here keeps the journal at "starting", which keeps
// the new version.
void UpdateRun::finishSuccessfully()
{
    m_finished = true;
    flushInstallation([this](const QString &error) { finishFlushed(error.isEmpty()); });
}

// The update is on the disk; its way back goes, unless the last flush failed.
void UpdateRun::finishFlushed(bool flushed)
{
    m_reported = true;
    m_handoffReserve.release();
    if (!flushed) {
        appendLog("Journal " + QDir::toNativeSeparators(m_journal.path()).toUtf8()
                  + " kept: the next run keeps the new version and removes the backup.\n");
        m_backup.keepDirectory();
    } else if (!m_recovery->removeJournal(m_journal)) {
        appendLog("Journal " + QDir::toNativeSeparators(m_journal.path()).toUtf8() + " could not be removed.\n");
        // No journal may name a backup that is gone: the next run takes it for its way back.
        m_backup.keepDirectory();
    }
    syncLog();
    m_logFile.close();
    // The backup is not wanted any more, and a later updater need not wait for its removal: the
    // backup's own lock keeps the next sweep off it until it is gone.
    m_lock.reset();
    m_legacyLock.reset();
    removeBackup();
    if (m_terminating) {
        emit finished(true);
        QCoreApplication::exit(0);
        return;
    }
    emit finished(true);
    QTimer::singleShot(QuitDelayMs, QCoreApplication::instance(), &QCoreApplication::quit);
}

void UpdateRun::removeBackup()
{
    if (onWorker() || m_backup.backupDirectory().isEmpty())
        return;
    const QString stateDir = m_stateDir;
    runOnWorker([this, stateDir] {
        m_backup.removeDirectory();
        settleRemovals(stateDir);
    }, [] {});
}

// Once the journal is gone, what went with it (the login entry, the updater's copy) and the
// backup are removed with no sync; a power cut in the seconds after the process ends would bring
// them back with no journal to lead a later run to them. Errors are left to the next sweep.
void UpdateRun::settleRemovals(const QString &stateDir)
{
    if (stateDir.isEmpty())
        return;
    const QString entries = UpdateAutostart::temporaryDirectory();
    QString error;
    UpdateDurability::flush(stateDir, QString(), entries.isEmpty() ? QStringList() : QStringList{ entries },
                            error);
}

void UpdateRun::finishWithError(const QString &message, bool restartClient)
{
    if (m_finished)
        return;
    m_finished = true;

    // The installation is put back before anything reports the failure.
    if (m_backup.backupDirectory().isEmpty() || onWorker()) {
        if (m_journalWritten) {
            QString journalError;
            if (!writeJournal(UpdateJournal::Restoring, {}, journalError))
                appendLog("Journal not updated before the restore: " + journalError.toUtf8() + '\n');
        }
        QString restoreError;
        const bool restored = m_backup.restore(restoreError);
        QByteArray flushLog;
        QString flushError;
        // As below: a power cut after the journal's removal must not find the restore unwritten.
        if (restored && m_journalWritten)
            flushToDisk(m_backup.backupDirectory(), {}, flushLog, flushError);
        appendLog(flushLog);
        reportFailure(message, restartClient, restoreError, restored, flushError);
        return;
    }
    setDetail(QString());
    setStatus(dialogTr("Восстановление установленной версии..."));
    trackProgress(m_backup);
    auto restoreError = std::make_shared<QString>();
    auto restored = std::make_shared<bool>(false);
    auto journalError = std::make_shared<QString>();
    auto flushError = std::make_shared<QString>();
    auto flushLog = std::make_shared<QByteArray>();
    runOnWorker(
            [this, restoreError, restored, journalError, flushError, flushLog] {
                if (m_journalWritten && !writeJournal(UpdateJournal::Restoring, {}, *journalError)
                    && journalError->isEmpty()) {
                    *journalError = QStringLiteral("unknown error");
                }
                *restored = m_backup.restore(*restoreError);
                // Answers a power cut after the journal's removal, while the restored files are
                // still in the page cache.
                if (*restored && m_journalWritten)
                    flushToDisk(m_backup.backupDirectory(), {}, *flushLog, *flushError);
            },
            [this, message, restartClient, restoreError, restored, journalError, flushError, flushLog] {
                m_backup.setProgressHandler({});
                if (!journalError->isEmpty())
                    appendLog("Journal not updated before the restore: " + journalError->toUtf8() + '\n');
                appendLog(*flushLog);
                if (*restored)
                    setProgress(ProgressMaximum, ProgressMaximum);
                reportFailure(message, restartClient, *restoreError, *restored, *flushError);
            });
}

void UpdateRun::reportFailure(QString details, bool restart, const QString &restoreError,
                              bool restored, const QString &flushError)
{
    // The journal goes only with a complete restore on the disk: a kept backup is the next run's
    // way back.
    if (!restored) {
        if (!m_unrestoredMessage.isEmpty())
            details = m_unrestoredMessage;
        details += QStringLiteral("\n\n") + restoreError;
        restart = false;
    }
    if (!flushError.isEmpty()) {
        details += QStringLiteral("\n\n") + flushFailureText(flushError, m_backup.backupDirectory());
        m_backup.keepDirectory();
    }
    if (!m_recovery->keptDir().isEmpty())
        details += QStringLiteral("\n\n") + m_recovery->keptText();
    if (!m_recovery->interruptedLog().isEmpty())
        details += QStringLiteral("\n\n") + m_recovery->interruptedLogText();
    if (restored && flushError.isEmpty() && m_journalWritten && !m_recovery->removeJournal(m_journal)) {
        appendLog("Journal " + QDir::toNativeSeparators(m_journal.path()).toUtf8() + " could not be removed.\n");
        m_backup.keepDirectory();
    }

    // A failure before the log was open is written into one opened now; the shared name is this
    // run's only while it holds the lock.
    if (!m_logFile.isOpen() && !m_logFailed && m_logPath.isEmpty())
        openLog(!m_lock || !m_lock->isLocked());
    // The client gets what the user sees, so it always learns where the log is; the log holds
    // the error before the record names it, so a client that opens it at once finds it whole.
    const QString text = failureText(details);
    appendLog(QByteArrayLiteral("\nUpdate error: ") + details.toUtf8() + '\n');
    if (!m_handoffFile.isEmpty() && !writeHandoffFile(QByteArrayLiteral("error\n") + text.toUtf8()))
        appendLog("The outcome could not be written to " + QDir::toNativeSeparators(m_handoffFile).toUtf8() + ".\n");
    m_handoffReserve.release();

    setDetail(QString());
    setProgress(0, 1);
    setStatus(dialogTr("Не удалось установить обновление."));
    m_reported = true;
    emit finished(false);

    // The session is ending: nobody is there to read a message, and no client is to start now.
    if (m_terminating) {
        syncLog();
        m_logFile.close();
        QCoreApplication::exit(0);
        return;
    }
    // Its space is wanted back while the message waits for the user.
    removeBackup();
    emit messageRequested(Message::Critical, dialogTr("Ошибка обновления Quorvanta"), text);

    // The log stays open for the client's restart, the run's last line.
    if (restart && !m_terminating) {
        // Asked only now: the user may have started the client while the message was open.
        const RunningProcesses processes = runningClients();
        if (processes.systemError != 0 || !processes.processIds.isEmpty()) {
            appendLog("Client not started again: "
                      + (processes.systemError != 0
                                 ? QByteArray("the running copies cannot be listed")
                                 : "a copy runs, PID " + processes.processIds.join(QStringLiteral(", ")).toUtf8())
                      + ".\n");
        } else if (!startClient()) {
            setStatus(dialogTr("Обновление не выполнено. Не удалось повторно запустить клиент."));
        }
    }
    syncLog();
    m_logFile.close();
}

void UpdateRun::terminate()
{
    if (m_terminating)
        return;
    m_terminating = true;
    // A failure on display or the success end: the outcome stands, and the program ends now.
    if (m_reported) {
        QCoreApplication::exit(0);
        return;
    }
    appendLog(QByteArrayLiteral("The updater was asked to end.\n"));
    // The new version is in place and its client runs: an ending session is no reason to take
    // it back.
    if (m_startCheck->isWaiting()) {
        m_startCheck->stop();
        appendLog(QByteArrayLiteral("The client had not confirmed its start; the update is kept.\n"));
        // It quits once the journal is gone.
        finishSuccessfully();
        return;
    }
    // The work on the worker thread is let finish; the chain then ends the run.
    if (onWorker())
        return;
    if (m_process->state() != QProcess::NotRunning) {
        endTool();
        return;
    }
    finishWithError(interruptedText(), false);
}

QString UpdateRun::flushFailureText(const QString &error, const QString &backupDir) const
{
    return dialogTr("Не удалось записать установку на диск: %1. Запись об обновлении и резервная "
                    "копия сохранены: %2. Следующий запуск программы обновления вернёт прежнюю "
                    "версию.")
            .arg(error, QDir::toNativeSeparators(backupDir));
}

bool UpdateRun::flushToDisk(const QString &backupDir, const QStringList &alsoDirs, QByteArray &log,
                            QString &error) const
{
    QElapsedTimer clock;
    clock.start();
    if (!UpdateDurability::flush(m_workingDirectory, backupDir, alsoDirs, error)) {
        if (error.isEmpty())
            error = QDir::toNativeSeparators(m_workingDirectory);
        log += "Installation not flushed to disk: " + error.toUtf8() + ".\n";
        return false;
    }
    log += QStringLiteral("Installation flushed to disk in %1 ms.\n").arg(clock.elapsed()).toUtf8();
    return true;
}

void UpdateRun::abort()
{
    if (m_finished || m_terminating || m_aborting || m_process->state() == QProcess::NotRunning)
        return;
    m_aborting = true;
    appendLog(QByteArrayLiteral("The user ended the maintenance tool.\n"));
    endTool();
}

// The finish handler ends the run once the tool is gone.
void UpdateRun::endTool()
{
    m_process->terminate();
    QTimer::singleShot(ToolTerminationMs, this, [this] {
        if (m_process->state() != QProcess::NotRunning)
            m_process->kill();
    });
}

QString UpdateRun::interruptedText() const
{
    return dialogTr("Обновление прервано: программа обновления завершается.");
}

QString UpdateRun::failureText(const QString &details) const
{
    const QString log = logPath();
    if (log.isEmpty())
        return details;
    return dialogTr("%1\n\nЛог: %2").arg(details, QDir::toNativeSeparators(log));
}

RunningProcesses UpdateRun::runningClients() const
{
    const RunningProcesses processes = UpdateProcesses::running(QFileInfo(m_application).fileName());
    // No tool runs in a recovery: only a copy of this installation's client can hold its files.
    return m_recovery->isLoginRecovery() ? m_recovery->ofInstallation(processes) : processes;
}

bool UpdateRun::startClient()
{
    QProcess client;
    client.setProgram(m_application);
    client.setArguments(m_applicationArguments);
    client.setWorkingDirectory(m_workingDirectory);
    qint64 id = 0;
    if (!client.startDetached(&id)) {
        appendLog("Client " + QDir::toNativeSeparators(m_application).toUtf8()
                  + " not started: " + client.errorString().toUtf8() + ".\n");
        return false;
    }
    appendLog("Client started (PID " + QByteArray::number(id) + ").\n");
    return true;
}

QString UpdateRun::ownFilePath(const QString &name) const
{
    // Without a directory (the temporary directory is missing) the name alone is all there is.
    return m_ownFilesDir.isEmpty() ? name : QDir(m_ownFilesDir).filePath(name);
}

QString UpdateRun::stateFilePath(const QString &name) const
{
    return QDir(m_stateDir).filePath(name);
}

// The file this run writes; empty when there is none, since no message names a log that was
// never written.
QString UpdateRun::logPath() const
{
    return m_logPath;
}

QString UpdateRun::logFileName(const QString &identity)
{
    return logFileNameFor(identity);
}

void UpdateRun::appendLog(const QByteArray &data)
{
    if (data.isEmpty())
        return;
    m_logTail = (m_logTail + data).right(LogTailSize);
    if (m_logFile.isOpen()) {
        m_logFile.write(data);
        m_logFile.flush();
    }
}

// Each installation has a log of its own beside its lock, so that a run of another installation
// never overwrites the log that a failure named; a run without the installation's lock writes a
// new log of its own.
void UpdateRun::openLog(bool privateOnly)
{
    // A failure before preparation looked at the state directory.
    if (!m_stateReady && m_stateDir.isEmpty()) {
        m_stateDir = UpdateState::directory(m_workingDirectory);
        QString error;
        m_stateReady = UpdateState::prepare(m_stateDir, error);
    }
    if (!m_stateReady) {
        m_logFailed = true;
        return;
    }
    bool created = false;
    if (!privateOnly && !m_identity.isEmpty()
        && UpdateFile::openPrivate(m_logFile, stateFilePath(logFileNameFor(m_identity)))) {
        m_logPath = stateFilePath(logFileNameFor(m_identity));
    } else if (UpdateFile::createPrivate(m_logFile, stateFilePath(PrivateLogTemplate), m_logPath)) {
        created = true;
    } else {
        m_logPath.clear();
        m_logFailed = true;
        return;
    }
    QByteArray first = "Repository: " + m_repository.toUtf8() + '\n';
    for (const QString &line : std::as_const(m_pendingLog))
        first += line.toUtf8() + '\n';
    m_pendingLog.clear();
    if (m_logFile.write(first) == first.size() && m_logFile.flush())
        return;
    // A log that takes nothing (a full disk, a file size limit) is named nowhere; one made for
    // this run alone goes again.
    m_logFile.close();
    if (created)
        QFile::remove(m_logPath);
    m_logPath.clear();
    m_logFailed = true;
}

bool UpdateRun::writeHandoffFile(const QByteArray &record)
{
    if (m_handoffFile.isEmpty())
        return true;
    QElapsedTimer clock;
    clock.start();
    // Not QSaveFile: it resolves a link at the name and replaces what the link names. The record
    // replaces whatever is at the name, a link or a FIFO too. It is tried again as a whole, since
    // on Windows the replace fails for a moment while the client reads the file.
    for (;;) {
        QString error;
        if (UpdateFile::writeRecord(m_handoffFile, record, error))
            return true;
        // A disk that filled meanwhile: the reserve makes room for this record.
        if (m_handoffReserve.release())
            continue;
        if (clock.elapsed() >= HandoffReplaceLimitMs)
            return false;
        QThread::msleep(HandoffReplacePollMs);
    }
}

bool UpdateRun::clientConfirmed() const
{
    // Never through a link, and never waiting on a FIFO that someone put at the name.
    QFile file;
    if (!UpdateFile::openForReading(file, m_handoffFile))
        return false;
    // One byte more than the record is enough to tell "continue" from anything longer.
    return file.read(ContinueRecord.size() + 1) == ContinueRecord;
}
