#include "update_dialog.h"

#include "update_file.h"
#include "update_installation.h"
#include "update_leftovers.h"
#include "update_location.h"
#include "update_processes.h"
#include "update_tool_process.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLockFile>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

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

const QString LogFileName = QStringLiteral("Quorvanta-update.log");
// Where the log goes when something that is not ours stands at its name.
const QString PrivateLogTemplate = QStringLiteral("Quorvanta-update-XXXXXX.log");
const QByteArray ContinueRecord = QByteArrayLiteral("continue");

// One lock and one journal per installation, whichever of its executables started the updater;
// the directory is already canonical, and the letter case is folded for Windows.
QString keyedFileName(const QString &installDir, const QByteArray &suffix)
{
    const QByteArray key =
            QCryptographicHash::hash(installDir.toCaseFolded().toUtf8(), QCryptographicHash::Sha256)
                    .toHex();
    return QString::fromUtf8(QByteArrayLiteral("Quorvanta-update-") + key + suffix);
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

// A lock that only its owner's death frees, however long the owner works.
std::unique_ptr<QLockFile> takeLock(const QString &path)
{
    auto lock = std::make_unique<QLockFile>(path);
    lock->setStaleLockTime(0);
    lock->tryLock(0);
    return lock;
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

UpdateDialog::UpdateDialog(QString maintenanceTool, QString repository, QString application,
                           QString workingDirectory, QString handoffFile,
                           QStringList applicationArguments, QString expectedVersion,
                           QWidget *parent)
    : QDialog(parent),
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
      m_statusLabel(new QLabel(tr("Выполняется обновление Quorvanta. Пожалуйста, подождите..."),
                               this)),
      m_progressBar(new QProgressBar(this)),
      m_closeButton(new QPushButton(tr("Закрыть"), this)),
      m_process(new UpdateToolProcess(this)),
      m_finished(false)
{
    setWindowTitle(tr("Обновление Quorvanta"));
    setFixedSize(500, 150);
    m_statusLabel->setWordWrap(true);
    m_progressBar->setRange(0, 0);
    m_progressBar->setTextVisible(false);
    m_closeButton->setVisible(false);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(14);
    layout->addWidget(m_statusLabel);
    layout->addWidget(m_progressBar);
    layout->addWidget(m_closeButton, 0, Qt::AlignRight);

    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setWorkingDirectory(m_workingDirectory);

    connect(m_process, &QIODevice::readyRead, this, &UpdateDialog::readToolOutput);
    // Queued, so that a failed start is handled after QProcess::start has returned.
    connect(m_process, &QProcess::errorOccurred, this, &UpdateDialog::handleToolError,
            Qt::QueuedConnection);
    connect(m_process, &QProcess::finished, this, &UpdateDialog::handleToolFinished);
    connect(m_closeButton, &QAbstractButton::clicked, this, &QDialog::accept);

    QTimer::singleShot(0, this, &UpdateDialog::prepareUpdate);
}

UpdateDialog::~UpdateDialog() = default;

void UpdateDialog::closeEvent(QCloseEvent *event)
{
    if (m_finished)
        QDialog::closeEvent(event);
    else
        event->ignore();
}

void UpdateDialog::reject()
{
    if (m_finished)
        QDialog::reject();
}

void UpdateDialog::prepareUpdate()
{
    if (m_finished)
        return;
    const QString noTempDir = tr("Не удалось создать временный каталог обновления.");
    const QString filesMissing = tr("Не найдены файлы клиента или программы обновления.");
    // Nothing is created before the directory for the updater's own files is known to be usable.
    m_ownFilesDir = QDir::tempPath();
    if (isUsableDirectory(m_ownFilesDir))
        m_ownFilesDir = UpdateLocation::outsideInstallation(m_workingDirectory);
    if (!isUsableDirectory(m_ownFilesDir)) {
        finishWithError(noTempDir, false);
        return;
    }
    // Checked where the lock would be taken: a missing installation has no key to lock.
    if (!QFileInfo(m_workingDirectory).isDir()) {
        finishWithError(filesMissing, false);
        return;
    }

    m_lock = takeLock(ownFilePath(keyedFileName(m_workingDirectory, ".lock")));
    if (!m_lock->isLocked()) {
        finishWithError(m_lock->error() == QLockFile::LockFailedError
                                ? tr("Обновление этой установки уже выполняется.")
                                : noTempDir,
                        false);
        return;
    }
    m_journal = UpdateJournal(ownFilePath(keyedFileName(m_workingDirectory, ".journal")));
    if (!takeOverInterruptedUpdate())
        return;
    QStringList removed;
    UpdateLeftovers::sweep(m_ownFilesDir, m_workingDirectory,
                           m_recovering ? m_interrupted.backupDir() : QString(), removed);

    m_tempDir = std::make_unique<QTemporaryDir>(
            ownFilePath(QCoreApplication::applicationName() + QStringLiteral("-XXXXXX")));
    if (m_tempDir->isValid())
        m_tempDirOwner = UpdateLeftovers::claim(m_tempDir->path());
    if (!m_tempDir->isValid() || !m_tempDirOwner->isLocked()) {
        finishWithError(noTempDir, false);
        return;
    }
    if (!QFileInfo::exists(m_maintenanceTool) || !QFileInfo::exists(m_application)) {
        finishWithError(filesMissing, false);
        return;
    }

    openLog();
    if (!removed.isEmpty()) {
        appendLog("Removed what interrupted updates left: " + removed.join(QStringLiteral(", ")).toUtf8()
                  + ".\n");
    }
    if (m_recovering) {
        appendLog("Interrupted update found in " + QDir::toNativeSeparators(m_journal.path()).toUtf8()
                  + ".\n");
        m_interruptedToolTimer.start();
        waitForInterruptedTool();
        return;
    }
    announceReady();
}

// A journal left by a run whose updater died: its tool is waited for here, its backup is put back
// once the client has exited. A journal that cannot be vouched for leaves everything as it is.
bool UpdateDialog::takeOverInterruptedUpdate()
{
    if (!m_journal.exists())
        return true;
    UpdateJournal journal(m_journal.path());
    QString error;
    if (journal.load(error)
        && journal.installDir().toCaseFolded() != m_workingDirectory.toCaseFolded()) {
        error = QStringLiteral("it names another installation, ") + journal.installDir();
    } else if (error.isEmpty() && isRunning(journal.owner())) {
        // Its updater runs on, although the lock was free: nothing here is this run's to touch.
        finishWithError(tr("Обновление этой установки уже выполняется."), false);
        return false;
    }
    if (!error.isEmpty()) {
        openLog();
        appendLog("Interrupted update record " + QDir::toNativeSeparators(m_journal.path()).toUtf8()
                  + " not used: " + error.toUtf8() + ".\n");
        finishWithError(tr("Запись о прерванном обновлении %1 повреждена или относится к другой "
                           "установке. Установка не изменена. Проверьте её и удалите эту запись, "
                           "чтобы обновление снова стало возможным.")
                                .arg(QDir::toNativeSeparators(m_journal.path())),
                        false);
        return false;
    }
    m_interrupted = journal;
    m_recovering = true;
    return true;
}

// The tool that the dead updater started may still be at work on the installation.
void UpdateDialog::waitForInterruptedTool()
{
    if (m_finished)
        return;
    const UpdateJournal::Process tool = m_interrupted.tool();
    if (!isRunning(tool)) {
        announceReady();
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
        finishWithError(tr("Не удалось завершить maintenancetool.exe прерванного обновления "
                           "(процесс %1).")
                                .arg(tool.id),
                        false);
        return;
    }
    QTimer::singleShot(InterruptedToolPollMs, this, &UpdateDialog::waitForInterruptedTool);
}

void UpdateDialog::announceReady()
{
    m_statusLabel->setText(tr("Ожидание закрытия Quorvanta..."));
    m_timer.start();

    if (m_handoffFile.isEmpty()) {
        waitForApplicationExit();
        return;
    }
    if (!writeHandoffFile(QByteArrayLiteral("ready"))) {
        finishWithError(tr("Не удалось подготовить передачу управления обновлению."), false);
        return;
    }
    waitForConfirmation();
}

void UpdateDialog::waitForConfirmation()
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
        finishWithError(tr("Клиент не подтвердил начало обновления. Повторите попытку."), false);
        return;
    }
    QTimer::singleShot(ConfirmationPollMs, this, &UpdateDialog::waitForConfirmation);
}

void UpdateDialog::waitForApplicationExit()
{
    if (m_finished)
        return;
    const RunningProcesses processes = runningClients();
    if (processes.systemError != 0) {
        finishWithError(tr("Не удалось проверить завершение клиента (ошибка Windows %1).")
                                .arg(qulonglong(processes.systemError)),
                        false);
        return;
    }
    if (!processes.processIds.isEmpty()) {
        if (m_timer.elapsed() <= ExitLimitMs) {
            if (m_timer.elapsed() >= ExitHintMs) {
                m_statusLabel->setText(tr("Ожидание закрытия Quorvanta. Закройте также другие "
                                          "копии приложения."));
            }
            QTimer::singleShot(ExitPollMs, this, &UpdateDialog::waitForApplicationExit);
            return;
        }
        const QString ids = processes.processIds.join(QStringLiteral(", "));
        appendLog(QByteArrayLiteral("Update not started: running client PIDs: ") + ids.toUtf8()
                  + '\n');
        finishWithError(tr("Quorvanta ещё запущен. Закройте все его окна, включая тестовую "
                           "версию, и повторите обновление. Процессы: %1.")
                                .arg(ids),
                        false);
        return;
    }
    startUpdate();
}

void UpdateDialog::startUpdate()
{
    if (m_recovering && !restoreInterruptedUpdate())
        return;
    m_statusLabel->setText(tr("Сохранение установленной версии перед обновлением..."));
    m_backup.setOwnPaths({ logPath(), m_lock->fileName(), m_tempDir->path(),
                           m_tempDirOwner->fileName(), m_journal.path() });
    QString error;
    if (!m_backup.create(m_workingDirectory, error)) {
        finishWithError(error, true);
        return;
    }
    appendLog(QByteArrayLiteral("Installation backup created.\n"));
    // No tool runs without a journal that names the backup: it is the next updater's way back.
    if (!writeJournal(UpdateJournal::ToolRunning, {}, error)) {
        finishWithError(tr("Не удалось записать журнал обновления %1: %2")
                                .arg(QDir::toNativeSeparators(m_journal.path()), error),
                        true);
        return;
    }
    m_statusLabel->setText(tr("Выполняется обновление Quorvanta. Пожалуйста, подождите..."));
    startMaintenanceTool();
}

// The installation as the interrupted run found it, before this run backs it up; its journal goes
// first, then its backup, so that no journal ever names a backup that is gone.
bool UpdateDialog::restoreInterruptedUpdate()
{
    m_recovering = false;
    m_statusLabel->setText(tr("Восстановление установки после прерванного обновления..."));
    UpdateBackup interrupted;
    QString error;
    if (!interrupted.open(m_workingDirectory, m_interrupted.backupDir(), error)
        || !interrupted.restore(error)) {
        finishWithError(error, false);
        return false;
    }
    appendLog("Interrupted update found; installation restored from "
              + QDir::toNativeSeparators(m_interrupted.backupDir()).toUtf8() + ".\n");
    if (!m_interrupted.remove()) {
        appendLog("Interrupted update record " + QDir::toNativeSeparators(m_interrupted.path()).toUtf8()
                  + " could not be removed.\n");
    }
    return true;
}

bool UpdateDialog::writeJournal(UpdateJournal::Stage stage, const UpdateJournal::Process &tool,
                                QString &error)
{
    m_journal.setInstallDir(m_workingDirectory);
    m_journal.setBackupDir(m_backup.backupDirectory());
    m_journal.setStage(stage);
    m_journal.setOwner(thisProcess());
    m_journal.setTool(tool);
    m_journalWritten = true;
    return m_journal.save(error);
}

void UpdateDialog::startMaintenanceTool()
{
    if (m_finished)
        return;
    ++m_toolRuns;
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
}

void UpdateDialog::readToolOutput()
{
    appendLog(m_process->readAll());
}

void UpdateDialog::handleToolError(QProcess::ProcessError error)
{
    // A crash is judged by the finish handler; only a failed start ends the run here, since
    // Qt emits no finished() for a process that never ran.
    if (error != QProcess::FailedToStart || m_finished)
        return;
    finishWithError(tr("Не удалось запустить maintenancetool.exe: %1").arg(m_process->errorString()),
                    true);
}

void UpdateDialog::handleToolFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    appendLog(m_process->readAll());
    if (m_finished)
        return;
    if (m_terminating) {
        finishWithError(interruptedText(), false);
        return;
    }
    if (!m_process->containmentError().isEmpty()) {
        finishWithError(tr("Не удалось запустить maintenancetool.exe: %1")
                                .arg(m_process->containmentError()),
                        true);
        return;
    }

    const bool normalExit = exitStatus == QProcess::NormalExit;
    if (normalExit && exitCode == EssentialComponentsUpdated && m_toolRuns == 1) {
        // Forced and essential components went first; the same command updates the rest.
        appendLog(QByteArrayLiteral(
                "Essential components updated; running the maintenance tool again.\n"));
        QTimer::singleShot(0, this, &UpdateDialog::startMaintenanceTool);
        return;
    }

    const bool aborted = abortMarkersIn(m_logTail);
    const bool nothingLeft = m_toolRuns > 1 && normalExit && exitCode == NoUpdatesAvailable
            && !aborted;
    if (!nothingLeft && (exitCode != 0 || !normalExit)) {
        if (aborted) {
            finishWithError(tr("Обновление отменено: осталась работающая копия Quorvanta. "
                               "Закройте все окна приложения, включая тестовую версию, и "
                               "повторите обновление."),
                            true);
        } else {
            finishWithError(tr("Maintenance tool завершился с кодом %1.").arg(qlonglong(exitCode)),
                            true);
        }
        return;
    }

    if (!m_expectedVersion.isEmpty()
        && !UpdateInstallation::matchesVersion(m_workingDirectory, m_expectedVersion)) {
        finishWithError(tr("Установщик завершился, но версия %1 не установлена. Проверьте журнал "
                           "и повторите обновление.")
                                .arg(m_expectedVersion),
                        true);
        return;
    }

    m_finished = true;
    if (!m_journal.remove())
        appendLog("Journal " + QDir::toNativeSeparators(m_journal.path()).toUtf8() + " could not be removed.\n");
    m_progressBar->setRange(0, 1);
    m_progressBar->setValue(1);
    m_statusLabel->setText(tr("Обновление завершено. Запуск Quorvanta..."));
    m_logFile.close();
    if (!startClient()) {
        QMessageBox::warning(this, tr("Обновление Quorvanta"),
                             tr("Обновление завершено, но приложение не удалось запустить. "
                                "Запустите Quorvanta вручную."),
                             QMessageBox::Ok, QMessageBox::NoButton);
    }
    QTimer::singleShot(QuitDelayMs, QCoreApplication::instance(), &QCoreApplication::quit);
}

void UpdateDialog::finishWithError(const QString &message, bool restartClient)
{
    if (m_finished)
        return;
    m_finished = true;

    QString details = message;
    bool restart = restartClient;
    QString restoreError;
    if (m_journalWritten) {
        QString journalError;
        if (!writeJournal(UpdateJournal::Restoring, {}, journalError))
            appendLog("Journal not updated before the restore: " + journalError.toUtf8() + '\n');
    }
    // The installation is put back before anything reports the failure. The journal goes only
    // with a complete restore: a kept backup is the next run's way back.
    if (!m_backup.restore(restoreError)) {
        details += QStringLiteral("\n\n") + restoreError;
        restart = false;
    } else if (m_journalWritten && !m_journal.remove()) {
        appendLog("Journal " + QDir::toNativeSeparators(m_journal.path()).toUtf8() + " could not be removed.\n");
    }

    // The client gets what the user sees, so it always learns where the log is; the log holds
    // the error before the record names it, so a client that opens it at once finds it whole.
    const QString text = failureText(details);
    appendLog(QByteArrayLiteral("\nUpdate error: ") + details.toUtf8() + '\n');
    if (!m_handoffFile.isEmpty())
        writeHandoffFile(QByteArrayLiteral("error\n") + text.toUtf8());

    m_progressBar->setRange(0, 1);
    m_progressBar->setValue(0);
    m_statusLabel->setText(tr("Не удалось установить обновление."));
    m_closeButton->setVisible(true);
    m_logFile.close();

    // The session is ending: nobody is there to read a message, and no client is to start now.
    if (m_terminating) {
        QCoreApplication::exit(0);
        return;
    }
    QMessageBox::critical(this, tr("Ошибка обновления Quorvanta"), text, QMessageBox::Ok,
                          QMessageBox::NoButton);

    if (!restart || m_terminating)
        return;
    // Asked only now: the user may have started the client while the message was open.
    const RunningProcesses processes = runningClients();
    if (processes.systemError != 0 || !processes.processIds.isEmpty())
        return;
    if (!startClient())
        m_statusLabel->setText(tr("Обновление не выполнено. Не удалось повторно запустить клиент."));
}

void UpdateDialog::terminate()
{
    if (m_terminating)
        return;
    m_terminating = true;
    // A failure on display or the success end: the outcome stands, and the program ends now.
    if (m_finished) {
        QCoreApplication::exit(0);
        return;
    }
    appendLog(QByteArrayLiteral("The updater was asked to end.\n"));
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

QString UpdateDialog::interruptedText() const
{
    return tr("Обновление прервано: программа обновления завершается.");
}

QString UpdateDialog::failureText(const QString &details) const
{
    return tr("%1\n\nЛог: %2").arg(details, QDir::toNativeSeparators(logPath()));
}

RunningProcesses UpdateDialog::runningClients() const
{
    return UpdateProcesses::running(QFileInfo(m_application).fileName());
}

bool UpdateDialog::startClient() const
{
    return QProcess::startDetached(m_application, m_applicationArguments, m_workingDirectory);
}

QString UpdateDialog::ownFilePath(const QString &name) const
{
    // Without a directory (the temporary directory is missing) the name alone is all there is.
    return m_ownFilesDir.isEmpty() ? name : QDir(m_ownFilesDir).filePath(name);
}

// The file this run writes; before it has one, where this installation's log lies.
QString UpdateDialog::logPath() const
{
    return m_logPath.isEmpty() ? ownFilePath(LogFileName) : m_logPath;
}

void UpdateDialog::appendLog(const QByteArray &data)
{
    if (data.isEmpty())
        return;
    m_logTail = (m_logTail + data).right(LogTailSize);
    if (m_logFile.isOpen()) {
        m_logFile.write(data);
        m_logFile.flush();
    }
}

void UpdateDialog::openLog()
{
    // Another user may have put a link, a FIFO or a file of theirs at the name in a shared
    // temporary directory; that is never written, and the log goes to a new file beside it.
    const QString path = ownFilePath(LogFileName);
    if (UpdateFile::openPrivate(m_logFile, path))
        m_logPath = path;
    else if (!UpdateFile::createPrivate(m_logFile, ownFilePath(PrivateLogTemplate), m_logPath))
        return;
    QTextStream stream(&m_logFile);
    stream << "Repository: " << m_repository << Qt::endl;
}

bool UpdateDialog::writeHandoffFile(const QByteArray &record)
{
    if (m_handoffFile.isEmpty())
        return true;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QSaveFile file(m_handoffFile);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        // commit() does not notice a final flush that wrote only part of the buffer (a full
        // disk, a file size limit) and would put a cut-short record in place; so flush first and
        // check.
        if (file.write(record) != record.size() || !file.flush())
            return false;
        // Only the replace is tried again: it alone fails for a moment.
        if (file.commit())
            return true;
        if (clock.elapsed() >= HandoffReplaceLimitMs)
            return false;
        QThread::msleep(HandoffReplacePollMs);
    }
}

bool UpdateDialog::clientConfirmed() const
{
    QFile file(m_handoffFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // One byte more than the record is enough to tell "continue" from anything longer.
    return file.read(ContinueRecord.size() + 1) == ContinueRecord;
}
