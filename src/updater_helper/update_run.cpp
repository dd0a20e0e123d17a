#include "update_run.h"

#include "update_autostart.h"
#include "update_file.h"
#include "update_identity.h"
#include "update_installation.h"
#include "update_leftovers.h"
#include "update_location.h"
#include "update_processes.h"
#include "update_self_copy.h"
#include "update_state.h"
#include "update_tool_process.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLockFile>
#include <QThread>
#include <QTimer>

namespace {

constexpr qsizetype LogTailSize = 16384;
constexpr int ConfirmationPollMs = 100;
constexpr qint64 ConfirmationLimitMs = 14999;
constexpr int ExitPollMs = 250;
constexpr qint64 ExitHintMs = 3000;
constexpr qint64 ExitLimitMs = 29999;
constexpr int QuitDelayMs = 500;
// How long the maintenance tool of an interrupted update may take to end by itself before it is
// killed, and how long it may take to vanish after that.
constexpr int InterruptedToolPollMs = 250;
constexpr qint64 InterruptedToolLimitMs = 29999;
constexpr qint64 InterruptedToolKillLimitMs = 5000;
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

// The window's texts, which the run shows through it; tr() here would be UpdateRun::tr.
QString dialogTr(const char *text)
{
    return QCoreApplication::translate("QDialog", text);
}

UpdateJournal::Process thisProcess()
{
    const qint64 id = QCoreApplication::applicationPid();
    return { id, UpdateProcesses::startTime(id) };
}

bool isRunning(const UpdateJournal::Process &process)
{
    return process.id != 0 && UpdateProcesses::startTime(process.id) == process.startTime;
}

// QFileInfo asks access(2), so root passes too unless the file system is read-only; a missing
// temporary directory reaches here as an empty path, since QDir::tempPath() is canonical.
bool isUsableDirectory(const QString &path)
{
    const QFileInfo info(path);
    return !path.isEmpty() && info.isDir() && info.isWritable();
}

// The login entry's key and the updater copy's name for the journal at path: one of each per
// journal, wherever the journal lives, so that a recovery finds them from the path alone.
QString recoveryKey(const QString &journal)
{
    return QString::fromLatin1(QCryptographicHash::hash(QFileInfo(journal).absoluteFilePath().toUtf8(),
                                                        QCryptographicHash::Sha256)
                                       .toHex()
                                       .left(32));
}

// Short, as the Windows login entry's whole command line has 260 characters.
QString selfCopyDirFor(const QString &journal)
{
    return QDir(QFileInfo(journal).absolutePath())
            .filePath(QStringLiteral("Quorvanta-updater-") + recoveryKey(journal).left(12));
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
      m_status(dialogTr("Выполняется обновление Quorvanta. Пожалуйста, подождите..."))
{
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setWorkingDirectory(m_workingDirectory);

    connect(m_process, &QIODevice::readyRead, this, &UpdateRun::readToolOutput);
    // Queued, so that a failed start is handled after QProcess::start has returned.
    connect(m_process, &QProcess::errorOccurred, this, &UpdateRun::handleToolError,
            Qt::QueuedConnection);
    connect(m_process, &QProcess::finished, this, &UpdateRun::handleToolFinished);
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
}

void UpdateRun::start()
{
    QTimer::singleShot(0, this, &UpdateRun::prepareUpdate);
}

void UpdateRun::recoverFrom(const QString &journal)
{
    m_recoveryJournal = QFileInfo(journal).absoluteFilePath();
    setStatus(dialogTr("Восстановление установки после прерванного обновления..."));
}

bool UpdateRun::recoveryNeeded(const QString &journal)
{
    if (UpdateJournal(QFileInfo(journal).absoluteFilePath()).exists())
        return true;
    UpdateAutostart::remove(recoveryKey(journal));
    return false;
}

void UpdateRun::setStatus(const QString &text)
{
    m_status = text;
    emit statusChanged(text);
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
    if (!m_recoveryJournal.isEmpty() && !prepareRecovery())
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
    m_identity = m_workingDirectory.isEmpty() ? QString()
                                              : UpdateIdentity::key(m_workingDirectory, identityError);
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
    case UpdateInstallLock::Failed:
        m_pendingLog.append(QStringLiteral("Installation lock not taken: ") + lockError);
        finishWithError(noTempDir, false);
        return;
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
    if (!m_recoveryJournal.isEmpty())
        m_journal = UpdateJournal(m_recoveryJournal);
    if (!takeOverInterruptedUpdate())
        return;
    // Another start recovered it while this one waited for its lock.
    if (!m_recoveryJournal.isEmpty() && !m_recovering) {
        endQuietly();
        return;
    }
    finishPreparation();
}
// The run takes its command line from the journal; the journal itself is taken over under the lock
// as at any start.
bool UpdateRun::prepareRecovery()
{
    UpdateJournal journal(m_recoveryJournal);
    if (!journal.exists()) {
        endQuietly();
        return false;
    }
    QString error;
    if (!journal.loadForRecordedInstallation(error)) {
        m_ownFilesDir = QFileInfo(m_recoveryJournal).absolutePath();
        openLog(true);
        appendLog("Interrupted update record " + QDir::toNativeSeparators(m_recoveryJournal).toUtf8()
                  + " not used: " + error.toUtf8() + ".\n");
        finishWithError(dialogTr("Запись о прерванном обновлении %1 повреждена или относится к другой "
                           "установке. Установка не изменена. Проверьте её и удалите эту запись, "
                           "чтобы обновление снова стало возможным.")
                                .arg(QDir::toNativeSeparators(m_recoveryJournal)),
                        false);
        return false;
    }
    const UpdateJournal::Command command = journal.command();
    m_maintenanceTool = command.maintenanceTool;
    m_repository = command.repository;
    m_application = command.application;
    m_handoffFile = command.handoffFile;
    m_applicationArguments = command.applicationArguments;
    m_expectedVersion = command.expectedVersion;
    m_workingDirectory = QFileInfo(journal.installDir()).canonicalFilePath();
    m_process->setWorkingDirectory(m_workingDirectory);
    return true;
}

// Nothing to recover: the login entry that started this goes, and so does the program.
void UpdateRun::endQuietly()
{
    UpdateAutostart::remove(recoveryKey(m_recoveryJournal));
    m_finished = true;
    m_reported = true;
    emit finished(true);
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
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
    if (m_recovering) {
        appendLog("Interrupted update found in " + QDir::toNativeSeparators(m_interrupted.path()).toUtf8()
                  + ".\n");
    } else if (!checkExecutables()) {
        return;
    }
    if (!m_recoveryJournal.isEmpty()) {
        // Nobody waits for "ready": the client, if it runs, has not asked for this.
        m_timer.start();
        waitForApplicationExit();
        return;
    }
    announceReady();
}

// A journal left by a run whose updater died: its tool is waited for here, its backup is put back
// once the client has exited. A journal that cannot be vouched for leaves everything as it is.
//
// Once no other run has the installation, the log is opened: every later failure lands in it.
bool UpdateRun::takeOverInterruptedUpdate()
{
    // An older updater kept its journal in the temporary directory; it is the way back only
    // while this directory holds none.
    QString path = m_journal.path();
    const bool legacy = !m_journal.exists();
    if (legacy) {
        path = UpdateLeftovers::legacyJournal(m_ownFilesDir, m_workingDirectory, m_pendingLog);
        if (path.isEmpty()) {
            openLog();
            return true;
        }
    }
    UpdateJournal journal(path);
    QString error;
    bool otherInstallation = false;
    const bool loaded = journal.load(m_identity, error, &otherInstallation);
    // Older updaters keyed their files on the case-folded path: "quorvanta" finds the journal of
    // "Quorvanta" there, which is that installation's next updater's to act on.
    if (legacy && otherInstallation) {
        openLog();
        appendLog("Left alone, an older updater's record of another installation: "
                  + QDir::toNativeSeparators(path).toUtf8() + ".\n");
        return true;
    }
    if (loaded && isRunning(journal.owner())) {
        // Its updater runs on, although the lock was free: nothing here is this run's to touch.
        refuseAsRunning();
        return false;
    }
    openLog();
    if (!error.isEmpty()) {
        appendLog("Interrupted update record " + QDir::toNativeSeparators(path).toUtf8()
                  + " not used: " + error.toUtf8() + ".\n");
        finishWithError(dialogTr("Запись о прерванном обновлении %1 повреждена или относится к другой "
                           "установке. Установка не изменена. Проверьте её и удалите эту запись, "
                           "чтобы обновление снова стало возможным.")
                                .arg(QDir::toNativeSeparators(path)),
                        false);
        return false;
    }
    m_interrupted = journal;
    m_recovering = true;
    return true;
}

// Another run has the installation, and the log is its own: a refusal writes none and names none.
void UpdateRun::refuseAsRunning()
{
    m_logFailed = true;
    finishWithError(dialogTr("Обновление этой установки уже выполняется."), false);
}

// The tool that the dead updater started may still be at work on the installation.
void UpdateRun::waitForInterruptedTool()
{
    if (m_finished)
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
        appendLog("The maintenance tool of the interrupted update (PID " + QByteArray::number(tool.id)
                  + ") still runs; killing it.\n");
        UpdateProcesses::kill(tool.id);
        m_interruptedToolKilled = true;
        m_interruptedToolTimer.restart();
    } else if (m_interruptedToolKilled
               && m_interruptedToolTimer.elapsed() > InterruptedToolKillLimitMs) {
        finishWithError(dialogTr("Не удалось завершить maintenancetool.exe прерванного обновления "
                           "(процесс %1).")
                                .arg(tool.id),
                        false);
        return;
    }
    QTimer::singleShot(InterruptedToolPollMs, this, &UpdateRun::waitForInterruptedTool);
}

// What the interrupted run's tool left running (its children, which may write on) ends before
// anything is put back.
void UpdateRun::endInterruptedTool()
{
    const UpdateJournal::Process tool = m_interrupted.tool();
    auto ended = std::make_shared<QStringList>();
    auto error = std::make_shared<QString>();
    auto done = std::make_shared<bool>(false);
    runOnWorker([tool, ended, error, done] {
                    *done = UpdateToolProcess::endInterruptedTool(tool.id, tool.startTime, *ended,
                                                                  *error);
                },
                [this, ended, error, done] {
                    if (!ended->isEmpty()) {
                        appendLog("Ended what the interrupted update's maintenance tool left running: "
                                  + ended->join(QStringLiteral(", ")).toUtf8() + ".\n");
                    }
                    if (!*done) {
                        appendLog("Could not end what the interrupted update's maintenance tool left "
                                  "running: "
                                  + error->toUtf8() + ".\n");
                    }
                    if (endRequested())
                        return;
                    sweepLeftovers();
                });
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
        finishWithError(dialogTr("Quorvanta ещё запущен. Закройте все его окна, включая тестовую "
                           "версию, и повторите обновление. Процессы: %1.")
                                .arg(ids),
                        false);
        return;
    }
    startUpdate();
}

void UpdateRun::startUpdate()
{
    // The tool that the dead updater started may still be at work on the installation, and on
    // its cache; it is waited for only now, so that "ready" never waits for it, and before the
    // sweep.
    if (m_recovering) {
        setStatus(dialogTr("Восстановление установки после прерванного обновления..."));
        m_interruptedToolTimer.start();
        waitForInterruptedTool();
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
    const QString keptBackup = m_recovering ? m_interrupted.backupDir() : QString();
    // On Windows the copy that ran a recovery at login could not remove itself; with no journal
    // left and the installation's lock held, nothing runs from it any more.
    const QString recoveryCopy = m_recovering ? QString() : selfCopyDirFor(m_journal.path());
    auto removed = std::make_shared<QStringList>();
    auto log = std::make_shared<QStringList>();
    runOnWorker(
            [=] {
                UpdateLeftovers::sweep(stateDir, installDir, keptBackup, *removed, *log);
                // Older updaters' leftovers and every run's tool cache.
                UpdateLeftovers::sweep(ownFilesDir, installDir, keptBackup, *removed, *log);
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
                if (m_recovering) {
                    if (m_interrupted.stage() == UpdateJournal::Starting)
                        keepInterruptedUpdate();
                    else
                        restoreInterruptedUpdate();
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
    std::shared_ptr<UpdateBackup> interrupted(std::move(m_interruptedBackup));
    runOnWorker(
            [this, installDir, stateDir, error, created, interrupted, journalError, journalSaved,
             recoveryLog] {
                if (interrupted)
                    interrupted->removeDirectory();
                *created = m_backup.create(installDir, stateDir, *error);
                // The journal goes to the disk here too, off the window's thread.
                if (*created)
                    *journalSaved = writeJournal(UpdateJournal::ToolRunning, {}, *journalError);
                if (*journalSaved)
                    registerRecovery(*recoveryLog);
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

// The installation as the interrupted run found it, before this run backs it up; its journal goes
// first, then its backup, so that no journal ever names a backup that is gone.
void UpdateRun::restoreInterruptedUpdate()
{
    m_recovering = false;
    setStatus(dialogTr("Восстановление установки после прерванного обновления..."));
    m_interruptedBackup = std::make_unique<UpdateBackup>();
    UpdateBackup *interrupted = m_interruptedBackup.get();
    trackProgress(*interrupted);
    interrupted->setOwnPaths({ logPath(), m_lock->fileName(), m_tempDir->path(),
                               m_tempDirOwner->fileName(), m_journal.path(),
                               m_interrupted.selfCopyDir() });
    // The journal's time is the interrupted run's last sign of life: what changed later than that
    // was changed by someone else, and is kept before it is replaced.
    const QString journalDir = QFileInfo(m_journal.path()).absolutePath();
    QTemporaryDir keptDir(QDir(journalDir).filePath(QStringLiteral("Quorvanta-update-kept-XXXXXX")));
    keptDir.setAutoRemove(false);
    const QString kept = keptDir.isValid() ? keptDir.path() : QString();
    if (kept.isEmpty())
        appendLog(QByteArrayLiteral("No folder could be made to keep what changed after the interrupted update.\n"));
    else
        interrupted->setKeepChangedAfter(QFileInfo(m_journal.path()).lastModified().toMSecsSinceEpoch(), kept);
    const QString installDir = m_workingDirectory;
    const QString backupDir = m_interrupted.backupDir();
    auto error = std::make_shared<QString>();
    auto restored = std::make_shared<bool>(false);
    runOnWorker(
            [interrupted, installDir, backupDir, error, restored] {
                *restored = interrupted->open(installDir, backupDir, *error)
                        && interrupted->restore(*error);
            },
            [this, error, restored, kept] {
                m_interruptedBackup->setProgressHandler({});
                const QStringList keptEntries = m_interruptedBackup->keptEntries();
                if (!keptEntries.isEmpty()) {
                    m_keptDir = kept;
                    appendLog("Changed after the interrupted update, kept in "
                              + QDir::toNativeSeparators(kept).toUtf8() + ": "
                              + keptEntries.join(QStringLiteral(", ")).toUtf8() + ".\n");
                } else if (!kept.isEmpty()) {
                    QDir().rmdir(kept);
                }
                if (!*restored) {
                    m_interruptedBackup.reset();
                    finishWithError(*error, false);
                    return;
                }
                setProgress(ProgressMaximum, ProgressMaximum);
                appendLog("Interrupted update found; installation restored from "
                          + QDir::toNativeSeparators(m_interrupted.backupDir()).toUtf8() + ".\n");
                if (!removeJournal(m_interrupted)) {
                    appendLog("Interrupted update record "
                              + QDir::toNativeSeparators(m_interrupted.path()).toUtf8()
                              + " could not be removed.\n");
                    // No journal may name a backup that is gone.
                    m_interruptedBackup->keepDirectory();
                }
                if (!m_recoveryJournal.isEmpty()) {
                    finishRecovery();
                    return;
                }
                if (endRequested())
                    return;
                if (!checkExecutables())
                    return;
                backUpInstallation();
            });
}

// The installation is back; the client learns that its update was interrupted, and what was kept.
void UpdateRun::finishRecovery()
{
    m_finished = true;
    m_reported = true;
    QString details = dialogTr("Обновление было прервано; установка восстановлена.");
    if (!m_keptDir.isEmpty())
        details += QStringLiteral("\n\n") + keptText();
    const QString text = failureText(details);
    appendLog(QByteArrayLiteral("\nRecovery finished: ") + details.toUtf8() + '\n');
    if (!m_handoffFile.isEmpty() && !writeHandoffFile(QByteArrayLiteral("error\n") + text.toUtf8()))
        appendLog("The outcome could not be written to " + QDir::toNativeSeparators(m_handoffFile).toUtf8() + ".\n");
    setDetail(QString());
    setProgress(1, 1);
    const RunningProcesses processes = runningClients();
    const bool clientRuns = processes.systemError != 0 || !processes.processIds.isEmpty();
    if (!clientRuns && QFileInfo::exists(m_application) && !startClient())
        appendLog("The client " + QDir::toNativeSeparators(m_application).toUtf8() + " could not be started.\n");
    endRecovery();
}

void UpdateRun::endRecovery()
{
    m_logFile.close();
    m_lock.reset();
    // Its journal is gone already, so no run takes this backup for a way back any more.
    std::shared_ptr<UpdateBackup> backup(std::move(m_interruptedBackup));
    if (backup)
        runOnWorker([backup] { backup->removeDirectory(); }, [] {});
    emit finished(true);
    QTimer::singleShot(QuitDelayMs, QCoreApplication::instance(), &QCoreApplication::quit);
}

// The interrupted run had put the new version in place and started its client, which had not yet
// proven its start: nothing had failed, so the new version stays. Its journal goes, then its
// backup.
void UpdateRun::keepInterruptedUpdate()
{
    m_recovering = false;
    setStatus(dialogTr("Завершение прерванного обновления..."));
    appendLog(QByteArrayLiteral("The interrupted update had installed the new version and started its "
                                "client; its start was not confirmed. The new version is kept.\n"));
    m_interruptedBackup = std::make_unique<UpdateBackup>();
    UpdateBackup *interrupted = m_interruptedBackup.get();
    const QString installDir = m_workingDirectory;
    const QString backupDir = m_interrupted.backupDir();
    auto error = std::make_shared<QString>();
    auto opened = std::make_shared<bool>(false);
    runOnWorker([interrupted, installDir, backupDir, error, opened] {
                    *opened = interrupted->open(installDir, backupDir, *error);
                    if (*opened)
                        interrupted->discard();
                },
                [this, error, opened] {
                    // Left for a later sweep, which removes a backup that no journal names.
                    if (!*opened) {
                        appendLog("The interrupted update's backup is left as it is: " + error->toUtf8() + ".\n");
                        m_interruptedBackup.reset();
                    }
                    if (!removeJournal(m_interrupted)) {
                        appendLog("Interrupted update record "
                                  + QDir::toNativeSeparators(m_interrupted.path()).toUtf8()
                                  + " could not be removed.\n");
                        if (m_interruptedBackup)
                            m_interruptedBackup->keepDirectory();
                    }
                    if (m_recoveryJournal.isEmpty()) {
                        // The backup goes with this run's own, as after a restore.
                        if (!endRequested() && checkExecutables())
                            backUpInstallation();
                        return;
                    }
                    m_finished = true;
                    m_reported = true;
                    appendLog(QByteArrayLiteral("\nRecovery finished: the update is kept.\n"));
                    setProgress(1, 1);
                    endRecovery();
                });
}

void UpdateRun::registerRecovery(QByteArray &log)
{
    const QString key = recoveryKey(m_journal.path());
    const QString dir = selfCopyDirFor(m_journal.path());
    QString program;
    QString error;
    // Without them the journal still leads the next start of the updater to the backup.
    if (!UpdateSelfCopy::create(dir, program, error)) {
        log += "No copy of the updater for a recovery at login: " + error.toUtf8() + '\n';
        QDir(dir).removeRecursively();
        return;
    }
    // Named from the copy's own directory, which lies beside it: the line stays short.
    const QString journal = QDir(QFileInfo(program).absolutePath()).relativeFilePath(m_journal.path());
    if (!UpdateAutostart::add(key, program, { QStringLiteral("--recover"), QDir::toNativeSeparators(journal) }, error)) {
        log += "No login entry for a recovery: " + error.toUtf8() + '\n';
        QDir(dir).removeRecursively();
        return;
    }
    m_journal.setAutostartKey(key);
    m_journal.setSelfCopyDir(dir);
    if (!m_journal.save(error)) {
        log += "Journal not updated with the login entry: " + error.toUtf8() + '\n';
        m_journal.setAutostartKey(QString());
        m_journal.setSelfCopyDir(QString());
        UpdateAutostart::remove(key);
        QDir(dir).removeRecursively();
        return;
    }
}

bool UpdateRun::removeJournal(UpdateJournal &journal)
{
    // They go before the journal, so that none of them outlives it.
    if (!journal.autostartKey().isEmpty() && !UpdateAutostart::remove(journal.autostartKey())) {
        appendLog("Login entry " + QDir::toNativeSeparators(UpdateAutostart::entryPath(journal.autostartKey())).toUtf8()
                  + " could not be removed.\n");
    }
    // On Windows a recovery's own copy is still in use and stays.
    if (!journal.selfCopyDir().isEmpty() && !QDir(journal.selfCopyDir()).removeRecursively()) {
        appendLog("Updater copy " + QDir::toNativeSeparators(journal.selfCopyDir()).toUtf8()
                  + " could not be removed.\n");
    }
    return journal.remove();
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
}

void UpdateRun::readToolOutput()
{
    const QByteArray data = m_process->readAll();
    appendLog(data);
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
    finishWithError(dialogTr("Не удалось запустить maintenancetool.exe: %1").arg(m_process->errorString()),
                    true);
}

void UpdateRun::handleToolFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    appendLog(m_process->readAll());
    m_journalTouch->stop();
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
        startNewVersion();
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
    startNewVersion();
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

// The client has proven its start.
void UpdateRun::finishSuccessfully()
{
    m_finished = true;
    m_reported = true;
    if (!removeJournal(m_journal)) {
        appendLog("Journal " + QDir::toNativeSeparators(m_journal.path()).toUtf8() + " could not be removed.\n");
        // No journal may name a backup that is gone: the next run takes it for its way back.
        m_backup.keepDirectory();
    }
    m_logFile.close();
    // The backup is not wanted any more, and a later updater need not wait for its removal: the
    // backup's own lock keeps the next sweep off it until it is gone.
    m_lock.reset();
    m_legacyLock.reset();
    removeBackup();
    emit finished(true);
    QTimer::singleShot(QuitDelayMs, QCoreApplication::instance(), &QCoreApplication::quit);
}

void UpdateRun::removeBackup()
{
    if (onWorker() || m_backup.backupDirectory().isEmpty())
        return;
    runOnWorker([this] { m_backup.removeDirectory(); }, [] {});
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
        reportFailure(message, restartClient, restoreError, restored);
        return;
    }
    setDetail(QString());
    setStatus(dialogTr("Восстановление установленной версии..."));
    trackProgress(m_backup);
    auto restoreError = std::make_shared<QString>();
    auto restored = std::make_shared<bool>(false);
    auto journalError = std::make_shared<QString>();
    runOnWorker(
            [this, restoreError, restored, journalError] {
                if (m_journalWritten && !writeJournal(UpdateJournal::Restoring, {}, *journalError)
                    && journalError->isEmpty()) {
                    *journalError = QStringLiteral("unknown error");
                }
                *restored = m_backup.restore(*restoreError);
            },
            [this, message, restartClient, restoreError, restored, journalError] {
                m_backup.setProgressHandler({});
                if (!journalError->isEmpty())
                    appendLog("Journal not updated before the restore: " + journalError->toUtf8() + '\n');
                if (*restored)
                    setProgress(ProgressMaximum, ProgressMaximum);
                reportFailure(message, restartClient, *restoreError, *restored);
            });
}

void UpdateRun::reportFailure(QString details, bool restart, const QString &restoreError,
                              bool restored)
{
    // The journal goes only with a complete restore: a kept backup is the next run's way back.
    if (!restored) {
        if (!m_unrestoredMessage.isEmpty())
            details = m_unrestoredMessage;
        details += QStringLiteral("\n\n") + restoreError;
        restart = false;
    }
    if (!m_keptDir.isEmpty())
        details += QStringLiteral("\n\n") + keptText();
    if (restored && m_journalWritten && !removeJournal(m_journal)) {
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
    if (!m_handoffFile.isEmpty())
        writeHandoffFile(QByteArrayLiteral("error\n") + text.toUtf8());

    setDetail(QString());
    setProgress(0, 1);
    setStatus(dialogTr("Не удалось установить обновление."));
    m_reported = true;
    emit finished(false);

    // The session is ending: nobody is there to read a message, and no client is to start now.
    if (m_terminating) {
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
        finishSuccessfully();
        QCoreApplication::exit(0);
        return;
    }
    // The work on the worker thread is let finish; the chain then ends the run.
    if (onWorker())
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // The finish handler ends the run once the tool is gone.
        m_process->terminate();
        QTimer::singleShot(ToolTerminationMs, this, [this] {
            if (m_process->state() != QProcess::NotRunning)
                m_process->kill();
        });
        return;
    }
    finishWithError(interruptedText(), false);
}

QString UpdateRun::interruptedText() const
{
    return dialogTr("Обновление прервано: программа обновления завершается.");
}

QString UpdateRun::keptText() const
{
    return dialogTr("Изменённые после прерванного обновления файлы сохранены в %1.")
            .arg(QDir::toNativeSeparators(m_keptDir));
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
    return UpdateProcesses::running(QFileInfo(m_application).fileName());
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
