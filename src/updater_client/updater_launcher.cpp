#include <quorvanta/updater_launcher.h>
#include "updater_launcher_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

namespace Quorvanta {

namespace {

// Below the updater's 15 s: its clock starts after ours, so a "continue" written before this
// limit always reaches it in time, and the client never quits for an updater that gave up.
constexpr qint64 AnswerLimitMs = 14000;
constexpr int PollMs = 100;
// On Windows a file cannot be replaced for a moment while the updater reads it, which it does
// every 100 ms.
constexpr qint64 StartedReplaceLimitMs = 1000;
constexpr unsigned long StartedReplacePollMs = 20;

const char HandoffFileName[] = "update-handoff";
const QByteArray ReadyRecord = QByteArrayLiteral("ready");
const QByteArray ContinueRecord = QByteArrayLiteral("continue");
const QByteArray ErrorPrefix = QByteArrayLiteral("error\n");
const QByteArray StartingRecord = QByteArrayLiteral("starting");
const QByteArray StartedRecord = QByteArrayLiteral("started");

// Creates dir and every missing directory above it for the user alone; existing ones keep their
// mode.
void makePrivatePath(const QString &dir)
{
    QStringList missing;
    for (QString path = QDir::cleanPath(QDir(dir).absolutePath()); !QFileInfo::exists(path);
         path = QFileInfo(path).path()) {
        missing.prepend(path);
        if (QFileInfo(path).path() == path)
            break;
    }
    for (const QString &path : std::as_const(missing)) {
        // Another process may create it at the same moment; only a directory still missing stops.
        if (!QDir().mkdir(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)
            && !QFileInfo(path).isDir()) {
            return;
        }
    }
}

// The updater's journal; it refuses anything larger itself.
constexpr qint64 MaxJournalSize = 1024 * 1024;
const char JournalPattern[] = "Quorvanta-update-*.journal";
const char StartingStage[] = "starting";

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity PathCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity PathCase = Qt::CaseSensitive;
#endif

struct InterruptedUpdate {
    QString journal;
    QString handoffFile;
    QString updaterCopyDir;
};

// The updater names a journal by a key of the directory's numbers, which this library does not
// compute; the installation each journal records is compared instead.
bool findInterruptedUpdate(const QString &installDir, InterruptedUpdate &found)
{
    const QString canonical = QFileInfo(installDir).canonicalFilePath();
    const QString stateDir = UpdaterHandoff::stateDirectory();
    if (canonical.isEmpty() || stateDir.isEmpty())
        return false;
    const QDir dir(stateDir);
    const QStringList names = dir.entryList({ QString::fromLatin1(JournalPattern) },
                                            QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
    for (const QString &name : names) {
        const QString path = dir.filePath(name);
        QByteArray data;
        if (UpdaterHandoff::readRecord(path, data, MaxJournalSize) != UpdaterHandoff::Read::Record)
            continue;
        const QJsonObject journal = QJsonDocument::fromJson(data).object();
        // The new version is in place and its client, perhaps this one, proves its start.
        if (journal.value(QStringLiteral("stage")).toString() == QLatin1String(StartingStage))
            continue;
        const QString recorded = journal.value(QStringLiteral("installation")).toString();
        if (recorded.isEmpty()
            || QFileInfo(recorded).canonicalFilePath().compare(canonical, PathCase) != 0) {
            continue;
        }
        found.journal = path;
        found.handoffFile = journal.value(QStringLiteral("command")).toObject()
                                    .value(QStringLiteral("handoffFile")).toString();
        found.updaterCopyDir = journal.value(QStringLiteral("updaterCopy")).toString();
        return true;
    }
    return false;
}

QString unreadableOutcome()
{
    return UpdaterLauncher::tr("Не удалось прочитать результат обновления.");
}

} // namespace

UpdaterLauncher::UpdaterLauncher(const Options &options, QObject *parent)
    : QObject(parent),
      m_options(options),
      m_watcher(new QFileSystemWatcher(this)),
      m_poll(new QTimer(this)),
      m_active(false),
      m_resuming(false)
{
    m_poll->setInterval(PollMs);
    connect(m_poll, &QTimer::timeout, this, &UpdaterLauncher::checkHandoff);
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &UpdaterLauncher::checkHandoff);
}

void UpdaterLauncher::start()
{
    if (m_active) {
        qWarning("UpdaterLauncher::start: the updater is already being started");
        return;
    }
    m_active = true;
    m_resuming = false;
    m_answerError.clear();
    QString error;
    if (!launch(error)) {
        // Queued, so that no signal is emitted before start() has returned.
        QMetaObject::invokeMethod(this, [this, error] { finish(false, error); },
                                  Qt::QueuedConnection);
        return;
    }
    m_poll->start();
}

bool UpdaterLauncher::launch(QString &error)
{
    // The updater would refuse these after a message box, without a word in the handoff file.
    if (m_options.updater.isEmpty() || m_options.maintenanceTool.isEmpty()
        || m_options.repository.isEmpty()) {
        error = tr("Не заданы обязательные параметры обновления.");
        return false;
    }
    m_handoffFile = m_options.handoffFile.isEmpty() ? defaultHandoffFile() : m_options.handoffFile;
    if (m_handoffFile.isEmpty()) {
        error = tr("Не найден каталог данных приложения для файла передачи управления.");
        return false;
    }
    if (!checkPlace(error))
        return false;
    // A record left by an earlier run must not be taken for this updater's answer.
    const QFileInfo stale(m_handoffFile);
    QFile staleFile(m_handoffFile);
    if ((stale.exists() || stale.isSymLink()) && !staleFile.remove()) {
        error = tr("Не удалось удалить прежний файл передачи управления %1: %2")
                        .arg(m_handoffFile, staleFile.errorString());
        return false;
    }

    QStringList arguments = {
        QStringLiteral("--maintenance-tool"), m_options.maintenanceTool,
        QStringLiteral("--repository"), m_options.repository,
        QStringLiteral("--application"), application(),
        QStringLiteral("--working-directory"), workingDirectory(),
        QStringLiteral("--handoff-file"), m_handoffFile,
    };
    for (const QString &argument : m_options.applicationArguments)
        arguments << QStringLiteral("--application-argument") << argument;
    if (!m_options.expectedVersion.isEmpty())
        arguments << QStringLiteral("--expected-version") << m_options.expectedVersion;

    watchHandoff();
    QProcess updater;
    updater.setProgram(m_options.updater);
    updater.setArguments(arguments);
    if (!updater.startDetached()) {
        error = tr("Не удалось запустить программу обновления %1: %2")
                        .arg(m_options.updater, updater.errorString());
        return false;
    }
    return true;
}

QString UpdaterLauncher::application() const
{
    return m_options.application.isEmpty() ? QCoreApplication::applicationFilePath()
                                           : m_options.application;
}

QString UpdaterLauncher::workingDirectory() const
{
    return m_options.workingDirectory.isEmpty() ? QFileInfo(application()).absolutePath()
                                                : m_options.workingDirectory;
}

bool UpdaterLauncher::resumeInterruptedUpdate()
{
    if (m_active) {
        qWarning("UpdaterLauncher::resumeInterruptedUpdate: the updater is already being started");
        return false;
    }
    InterruptedUpdate interrupted;
    if (!findInterruptedUpdate(workingDirectory(), interrupted))
        return false;
    m_active = true;
    m_resuming = true;
    m_answerError.clear();
    // The tool may have deleted the installation's updater; the copy, under the same name, is
    // the one the login entry runs.
    QString updater = m_options.updater;
    if (!updater.isEmpty() && !QFileInfo::exists(updater) && !interrupted.updaterCopyDir.isEmpty())
        updater = QDir(interrupted.updaterCopyDir).filePath(QFileInfo(updater).fileName());
    m_handoffFile = interrupted.handoffFile;
    QString error;
    bool started = !m_handoffFile.isEmpty() && !updater.isEmpty() && checkPlace(error);
    if (started) {
        // The interrupted run's last record, or an earlier recovery's failure, which the client
        // still reads with takeLastFailure(): only a new one answers.
        UpdaterHandoff::readRecord(m_handoffFile, m_staleRecord);
        watchHandoff();
        QProcess recovery;
        recovery.setProgram(updater);
        recovery.setArguments({ QStringLiteral("--recover"), interrupted.journal });
        started = recovery.startDetached();
        if (!started)
            error = tr("Не удалось запустить программу обновления %1: %2").arg(updater, recovery.errorString());
    } else if (error.isEmpty()) {
        error = tr("Не найдена программа обновления для восстановления прерванного обновления.");
    }
    if (!started) {
        QMetaObject::invokeMethod(this, [this, error] { finish(false, error); },
                                  Qt::QueuedConnection);
        return true;
    }
    m_poll->start();
    return true;
}

void UpdaterLauncher::watchHandoff()
{
    // The watcher cannot watch a file that does not exist yet, and the updater replaces it by a
    // rename, so the directory is watched; the poll catches what the watcher misses.
    m_watcher->addPath(QFileInfo(m_handoffFile).absolutePath());
    m_clock.start();
}

// The updater writes its error record, and this library its "continue", into the file's
// directory; another user who may put entries there could swap a link in for either.
bool UpdaterLauncher::checkPlace(QString &error) const
{
    const QString handoffDir = QFileInfo(m_handoffFile).absolutePath();
    QString systemError;
    switch (UpdaterHandoff::checkPlace(m_handoffFile, systemError)) {
    case UpdaterHandoff::Place::Private:
        return true;
    case UpdaterHandoff::Place::Missing:
        error = tr("Не найден каталог файла передачи управления: %1").arg(handoffDir);
        break;
    case UpdaterHandoff::Place::OthersMayWrite:
        error = tr("В каталог файла передачи управления %1 могут писать другие пользователи.")
                        .arg(handoffDir);
        break;
    case UpdaterHandoff::Place::ForeignDirectory:
        error = tr("Каталог файла передачи управления %1 принадлежит другому пользователю.")
                        .arg(handoffDir);
        break;
    case UpdaterHandoff::Place::ForeignFile:
        error = tr("Файл передачи управления %1 принадлежит другому пользователю.")
                        .arg(m_handoffFile);
        break;
    case UpdaterHandoff::Place::OutsideProfile:
        error = tr("Каталог файла передачи управления %1 находится вне профиля пользователя.")
                        .arg(handoffDir);
        break;
    case UpdaterHandoff::Place::Unknown:
        error = tr("Не удалось проверить каталог файла передачи управления %1: %2")
                        .arg(handoffDir, systemError);
        break;
    }
    return false;
}

void UpdaterLauncher::checkHandoff()
{
    if (!m_active)
        return;
    // Taken before the read: a "ready" read after the limit is not answered any more.
    const bool late = m_clock.elapsed() >= AnswerLimitMs;
    QByteArray content;
    if (UpdaterHandoff::readRecord(m_handoffFile, content) == UpdaterHandoff::Read::Oversized) {
        QFile::remove(m_handoffFile);
        finish(false, unreadableOutcome());
        return;
    }
    if (content.startsWith(ErrorPrefix) && !(m_resuming && content == m_staleRecord)) {
        // Reported here; takeLastFailure() at the next start must not report it again.
        QFile::remove(m_handoffFile);
        finish(false, QString::fromUtf8(content.mid(ErrorPrefix.size())));
        return;
    }
    if (late) {
        finish(false, m_answerError.isEmpty()
                       ? tr("Программа обновления не ответила. Повторите попытку позже.")
                       : m_answerError);
        return;
    }
    if (content != ReadyRecord)
        return;
    // QSaveFile puts its file in place by a rename, which replaces a FIFO or a link at the name
    // instead of writing into it, but it resolves a link it finds at open. The read above found
    // a regular file, and only this user can change the directory's entries; checked again, since
    // the directory's mode may have changed since start().
    QString placeError;
    if (!checkPlace(placeError)) {
        finish(false, placeError);
        return;
    }
    // commit() does not notice a final flush that wrote only part of the buffer (a full disk, a
    // file size limit) and would put a cut-short answer in place while the client quits; so
    // flush first and check.
    QSaveFile answer(m_handoffFile);
    if (!answer.open(QIODevice::WriteOnly) || answer.write(ContinueRecord) != ContinueRecord.size()
        || !answer.flush() || !answer.commit()) {
        // Tried again at the next check: on Windows the replace fails while the updater has the
        // file open for its own check, which it does every 100 ms.
        m_answerError = tr("Не удалось подтвердить начало обновления в %1: %2")
                                .arg(m_handoffFile, answer.errorString());
        return;
    }
    finish(true);
}

void UpdaterLauncher::finish(bool ready, const QString &message)
{
    m_active = false;
    m_poll->stop();
    if (!m_watcher->directories().isEmpty())
        m_watcher->removePaths(m_watcher->directories());
    if (ready)
        Q_EMIT readyToQuit();
    else
        Q_EMIT failed(message);
}

QString UpdaterLauncher::defaultHandoffFile()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (dir.isEmpty())
        return QString();
    makePrivatePath(dir);
    return QDir(dir).filePath(QString::fromLatin1(HandoffFileName));
}

QString UpdaterLauncher::takeLastFailure(const QString &handoffFile)
{
    if (handoffFile.isEmpty())
        return QString();
    QByteArray content;
    if (UpdaterHandoff::readRecord(handoffFile, content) == UpdaterHandoff::Read::Oversized) {
        QFile::remove(handoffFile);
        return unreadableOutcome();
    }
    if (content.startsWith(ErrorPrefix)) {
        QFile::remove(handoffFile);
        return QString::fromUtf8(content.mid(ErrorPrefix.size()));
    }
    // "ready" belongs to an update that is still being handed over, "starting" to one that waits
    // for confirmStarted(); they stay.
    if (content == ContinueRecord || content == StartedRecord)
        QFile::remove(handoffFile);
    return QString();
}

bool UpdaterLauncher::confirmStarted(const QString &handoffFile)
{
    if (handoffFile.isEmpty())
        return false;
    QByteArray content;
    if (UpdaterHandoff::readRecord(handoffFile, content) != UpdaterHandoff::Read::Record
        || content != StartingRecord) {
        return false;
    }
    // As before "continue": the read found a regular file, and only this user may change the
    // directory's entries.
    QString systemError;
    if (UpdaterHandoff::checkPlace(handoffFile, systemError) != UpdaterHandoff::Place::Private)
        return false;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QSaveFile answer(handoffFile);
        if (answer.open(QIODevice::WriteOnly) && answer.write(StartedRecord) == StartedRecord.size()
            && answer.flush() && answer.commit()) {
            return true;
        }
        if (clock.elapsed() >= StartedReplaceLimitMs)
            return false;
        QThread::msleep(StartedReplacePollMs);
    }
}

} // namespace Quorvanta
