// Preparation, the handoff with the client and the wait for the client's exit, driven in process
// against the stand-ins. The cases that wait out the fixed 15 s and 30 s limits are separate
// functions, so that CTest runs them side by side.
#include "file_size_limit.h"
#include "update_dialog.h"
#include "update_identity.h"
#include "update_installation.h"
#include "update_processes.h"
#include "update_test_support.h"

#include <QCryptographicHash>
#include <QLabel>
#include <QLockFile>
#include <QProgressBar>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace TestSupport;

namespace {

const QString WaitingText = QStringLiteral("Ожидание закрытия Quorvanta...");
const QString HintText = QStringLiteral(
        "Ожидание закрытия Quorvanta. Закройте также другие копии приложения.");
const QString LockText = QStringLiteral("Обновление этой установки уже выполняется.");
const QString TempDirText = QStringLiteral("Не удалось создать временный каталог обновления.");
const QString MissingText = QStringLiteral("Не найдены файлы клиента или программы обновления.");
const QString ReadyText = QStringLiteral("Не удалось подготовить передачу управления обновлению.");
const QString NoConfirmationText =
        QStringLiteral("Клиент не подтвердил начало обновления. Повторите попытку.");
const QString StillRunningText = QStringLiteral(
        "Quorvanta ещё запущен. Закройте все его окна, включая тестовую версию, и повторите "
        "обновление. Процессы: %1.");

// The lock of an installation: its directory's identity is the key, in the state directory.
QString lockPathFor(const QString &installDir)
{
    QString error;
    const QString key = UpdateIdentity::key(installDir, error);
    return QDir(stateDirIn(qEnvironmentVariable("XDG_STATE_HOME")))
            .filePath("Quorvanta-update-" + key + ".lock");
}

// Every entry below dir, directories too, for telling that nothing was created.
QStringList entriesBelow(const QString &dir)
{
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(dir).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

// The same entries and the client's handoff file, the one thing a refused run writes.
QStringList withHandoff(QStringList entries)
{
    entries << "handoff";
    entries.sort();
    return entries;
}

// The private state directory, which preparation makes before it takes the lock.
QStringList withStateDir(QStringList entries)
{
    entries << "state" << "state/quorvanta-updater";
    entries.sort();
    return entries;
}

} // namespace

class tst_UpdateWorkflow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void withoutHandoff_data();
    void withoutHandoff();
    void lockHeldByAnotherUpdater_data();
    void lockHeldByAnotherUpdater();
    void staleLockTakenOver();
    void unusableTempDir_data();
    void unusableTempDir();
    void lockNotObtainable();
    void stateDirNotWritable_data();
    void stateDirNotWritable();
    void missingFiles_data();
    void missingFiles();
    void readyRecordNotWritable();
    void handoffLinkReplaced_data();
    void handoffLinkReplaced();
    void hintAfterThreeSeconds();

    // Slow: each waits out a fixed limit.
    void confirmationLimit_data();
    void confirmationLimit();
    void lateConfirmationAccepted();
    void exitWaitLimit();
    void exitLimitCountsFromConfirmation();

private:
    std::unique_ptr<UpdateDialog> makeDialog(const QString &application = QString(),
                                             const QString &handoff = QStringLiteral("handoff"));
    QString installPath(const QString &relative = QString()) const
    {
        return relative.isEmpty() ? m_dir->filePath("install") : m_dir->filePath("install/" + relative);
    }
    QString stateDir() const { return stateDirIn(qEnvironmentVariable("XDG_STATE_HOME")); }
    // The installation's own log, beside its lock in the state directory.
    QString logPath() const
    {
        QString error;
        return QDir(stateDir()).filePath("Quorvanta-update-" + UpdateIdentity::key(installPath(), error)
                                         + ".log");
    }
    QProcess *startClientCopy(const QString &path, int stayMs = -1);
    void writeSuccessScenario();
    bool waitForFailure(UpdateDialog *dialog, const BoxDismisser &user, int timeoutMs);
    // Where a refused run's failure is written: the installation's log, a log of the run's own
    // (the shared one is another run's), or nowhere when no log can be written at all.
    enum class Log { Shared, Private, None };
    void verifyPreparationFailure(UpdateDialog *dialog, const BoxDismisser &user,
                                  const QString &message, Log log);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_clientName;
    QList<QProcess *> m_copies;
    QByteArray m_oldTmpDir;
};

void tst_UpdateWorkflow::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("Quorvanta Updater"));
    m_oldTmpDir = qgetenv("TMPDIR");
}

void tst_UpdateWorkflow::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(useSandbox(*m_dir));

    m_clientName = uniqueClientName();
    QVERIFY(QDir().mkpath(installPath()));
    QVERIFY(QFile::copy(FAKE_CLIENT, installPath(m_clientName)));
    QVERIFY(writeFile(installPath("components.xml"), componentsXml("1.0.0")));
    writeSuccessScenario();
}

void tst_UpdateWorkflow::cleanup()
{
    for (QProcess *copy : std::as_const(m_copies)) {
        copy->kill();
        copy->waitForFinished();
        delete copy;
    }
    m_copies.clear();
    qputenv("TMPDIR", m_oldTmpDir);
    m_dir.reset();
}

std::unique_ptr<UpdateDialog> tst_UpdateWorkflow::makeDialog(const QString &application,
                                                             const QString &handoff)
{
    return std::make_unique<UpdateDialog>(
            QStringLiteral(FAKE_TOOL), QStringLiteral("https://updates.example/repo"),
            application.isEmpty() ? installPath(m_clientName) : application, installPath(),
            handoff.isEmpty() ? QString() : m_dir->filePath(handoff), QStringList{ "--restarted" },
            QStringLiteral("1.1.0"));
}

QProcess *tst_UpdateWorkflow::startClientCopy(const QString &path, int stayMs)
{
    auto *copy = new QProcess;
    m_copies << copy;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("QUORVANTA_FAKE_CLIENT_RECORD");
    environment.insert("QUORVANTA_FAKE_CLIENT_STAY_MS", QString::number(stayMs));
    copy->setProcessEnvironment(environment);
    copy->start(path, {});
    if (!copy->waitForStarted())
        qWarning("client copy did not start: %s", qPrintable(copy->errorString()));
    return copy;
}

void tst_UpdateWorkflow::writeSuccessScenario()
{
    const QJsonObject run{ { "steps", QJsonArray{ QJsonObject{ { "out", "updating\n" } },
                                                  QJsonObject{ { "version", "1.1.0" } } } },
                           { "exit", 0 } };
    QVERIFY(writeFile(m_dir->filePath("scenario.json"),
                      QJsonDocument(QJsonObject{ { "runs", QJsonArray{ run } } }).toJson()));
}

bool tst_UpdateWorkflow::waitForFailure(UpdateDialog *dialog, const BoxDismisser &user, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!(dialog->m_run->m_finished && failureShown(user))) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}

void tst_UpdateWorkflow::verifyPreparationFailure(UpdateDialog *dialog, const BoxDismisser &user,
                                                  const QString &message, Log log)
{
    QCOMPARE(user.boxes.size(), 1);
    const QString written = dialog->m_run->m_logPath;
    QByteArray errorLine = "\nUpdate error: " + message.toUtf8() + "\n";
    // A record that cannot be written is said after the failure it would have carried.
    const QString handoff = dialog->m_run->m_handoffFile;
    if (!handoff.isEmpty() && !QFileInfo(handoff).absoluteDir().exists())
        errorLine += "The outcome could not be written to " + QDir::toNativeSeparators(handoff).toUtf8() + ".\n";
    QString text = message;
    if (log == Log::None) {
        QVERIFY2(written.isEmpty(), qPrintable(written));
    } else {
        // The log named is there, and the failure is its last line.
        if (log == Log::Shared) {
            QCOMPARE(written, logPath());
        } else {
            QCOMPARE(QFileInfo(written).absolutePath(), stateDir());
            QVERIFY2(QFileInfo(written).fileName().startsWith("Quorvanta-update-")
                             && written.endsWith(".log") && written != logPath(),
                     qPrintable(written));
        }
        const QByteArray content = readFile(written);
        QVERIFY2(content.startsWith("Repository: ") && content.endsWith(errorLine),
                 content.constData());
        text += "\n\nЛог: " + written;
    }
    QCOMPARE(user.boxes.first().text, text);
    QVERIFY(dialog->m_run->m_logTail.endsWith(errorLine));
    if (!dialog->m_run->m_handoffFile.isEmpty() && QFileInfo(dialog->m_run->m_handoffFile).absoluteDir().exists())
        QCOMPARE(readFile(dialog->m_run->m_handoffFile), "error\n" + text.toUtf8());
    QVERIFY(dialog->m_closeButton->isVisible());
    // A failure before the backup never starts the client, and the tool never ran. The failure
    // exit has returned (the box is gone), and with it the one moment a start could have
    // happened: a client started then still runs or has recorded itself.
    QList<qint64> started = processesRunning(installPath(m_clientName));
    for (const QProcess *copy : std::as_const(m_copies))
        started.removeAll(copy->processId());
    QVERIFY(started.isEmpty());
    QVERIFY(readRecords(m_dir->filePath("client-starts")).isEmpty());
    QVERIFY(!QFileInfo::exists(m_dir->filePath("tool-runs")));
}

void tst_UpdateWorkflow::withoutHandoff_data()
{
    QTest::addColumn<QString>("mode"); // how the new client starts
    QTest::addColumn<QByteArray>("outcome"); // the log's line; empty: the update is undone
    QTest::newRow("exits with 0 at once") << "" << QByteArray("Client exited with code 0 before it confirmed its start.\n");
    // Nothing can confirm: only the wait of 30 s proves the start.
    QTest::newRow("stays up") << "stay" << QByteArray("Client still runs 30 s after its start, without a confirmation.\n");
    QTest::newRow("dies of a signal at once") << "crash" << QByteArray();
}

// Without a handoff file only the client's process proves that the new version starts.
void tst_UpdateWorkflow::withoutHandoff()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, outcome);
    // The new version's own client behaves so; the old one does not.
    const QJsonObject run{ { "steps", QJsonArray{ QJsonObject{ { "out", "updating\n" } },
                                                  QJsonObject{ { "version", "1.1.0" } },
                                                  QJsonObject{ { "write", "fake-client-start" }, { "content", mode } } } },
                           { "exit", 0 } };
    QVERIFY(writeFile(m_dir->filePath("scenario.json"),
                      QJsonDocument(QJsonObject{ { "runs", QJsonArray{ run } } }).toJson()));
    // A client left running would keep the test's output open.
    const auto endClients = qScopeGuard([this] {
        const QByteArray marker = "QUORVANTA_FAKE_CLIENT_RECORD=" + m_dir->filePath("client-starts").toUtf8();
        for (const QJsonObject &start : readRecords(m_dir->filePath("client-starts")))
            killLeftover(start.value("pid").toInteger(), marker);
    });
    BoxDismisser user;
    auto dialog = makeDialog(QString(), QString());
    dialog->show();
    QElapsedTimer clock;
    clock.start();
    if (outcome.isEmpty()) {
        QVERIFY(waitForFailure(dialog.get(), user, 60000));
        QCOMPARE(user.boxes.first().text,
                 QStringLiteral("Новая версия 1.1.0 не запустилась (сигнал 11); восстановлена версия 1.0.0.")
                         + "\n\nЛог: " + logPath());
        QCOMPARE(readFile(installPath("components.xml")), componentsXml("1.0.0"));
        QVERIFY(!QFileInfo::exists(installPath("fake-client-start")));
        // The new client, then the old one again.
        QTRY_COMPARE(readRecords(m_dir->filePath("client-starts")).size(), 2);
    } else {
        // A failure would keep the window, and the loop, up for good.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
        guard.start(60000);
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(user.boxes.isEmpty());
        QCOMPARE(UpdateInstallation::installedVersion(installPath()), QStringLiteral("1.1.0"));
        QCOMPARE(readRecords(m_dir->filePath("client-starts")).size(), 1);
        // A client that stays up is waited for to the end of the wait, and not a moment longer.
        if (mode == "stay")
            QVERIFY2(clock.elapsed() >= 30000 && clock.elapsed() < 45000, qPrintable(QString::number(clock.elapsed())));
        // Still up: the proof was its running, and the updater leaves it running.
        if (mode == "stay")
            QVERIFY(!processGone(readRecords(m_dir->filePath("client-starts")).first().value("pid").toInteger()));
    }
    QVERIFY(!QFileInfo::exists(m_dir->filePath("handoff")));
    QCOMPARE(readRecords(m_dir->filePath("tool-runs")).size(), 1);
    const QByteArray log = readFile(logPath());
    QVERIFY2(log.startsWith("Repository: https://updates.example/repo\n"
                            "Installation backup created.\nupdating\n"), log.constData());
    QVERIFY2(outcome.isEmpty() ? log.contains("Client crashed (сигнал 11) before it confirmed its start.\n")
                               : log.contains(outcome),
             log.constData());
}

void tst_UpdateWorkflow::lockHeldByAnotherUpdater_data()
{
    QTest::addColumn<QString>("spelling");
    QTest::newRow("same path") << "same";
    QTest::newRow("symbolic link") << "link";
    QTest::newRow("relative with dot-dot") << "relative";
    QTest::newRow("dot-dot after a link") << "link-dot-dot";
}

void tst_UpdateWorkflow::lockHeldByAnotherUpdater()
{
    // The second updater is started by another executable of the installation, a test version
    // of the client, and names the installation another way.
    QFETCH(QString, spelling);
    QString other = installPath();
    if (spelling == "link") {
        other = m_dir->filePath("link-to-install");
        QVERIFY(QFile::link(installPath(), other));
    } else if (spelling == "relative") {
        QVERIFY(QDir::setCurrent(m_dir->path()));
        other = "install/../install/.";
    } else if (spelling == "link-dot-dot") {
        // "deeper/hop/.." is m_dir to the system, but "deeper" to a textual clean-up.
        QVERIFY(QDir().mkpath(m_dir->filePath("deeper")));
        QVERIFY(QDir().mkpath(m_dir->filePath("target")));
        QVERIFY(QFile::link(m_dir->filePath("target"), m_dir->filePath("deeper/hop")));
        other = m_dir->filePath("deeper/hop/../install");
    }
    const QString testClient = QDir(other).filePath(m_clientName + "-test");
    QVERIFY(QFile::copy(FAKE_CLIENT, testClient));

    // The first update waits for its client's confirmation, holding the lock.
    BoxDismisser user;
    auto first = makeDialog();
    first->show();
    QTRY_COMPARE(readFile(m_dir->filePath("handoff")), QByteArray("ready"));
    const QByteArray firstLog = readFile(logPath());
    QVERIFY(firstLog.startsWith("Repository: "));
    QCOMPARE(first->m_run->m_lock->fileName(), lockPathFor(installPath()));

    auto second = std::make_unique<UpdateDialog>(
            QStringLiteral(FAKE_TOOL), "r", testClient, other, m_dir->filePath("handoff-second"),
            QStringList(), QString());
    second->show();
    QVERIFY(waitForFailure(second.get(), user, 10000));
    verifyPreparationFailure(second.get(), user, LockText, Log::None);
    // Refused on the same lock: every spelling has the one identity.
    QVERIFY(!second->m_run->m_lock->isLocked());
    QCOMPARE(lockPathFor(other), first->m_run->m_lock->fileName());
    // The running update's log, handoff and lock are left alone.
    QCOMPARE(readFile(logPath()), firstLog);
    QCOMPARE(readFile(m_dir->filePath("handoff")), QByteArray("ready"));
    QVERIFY(!first->m_run->m_finished);
    QVERIFY(first->m_run->m_lock->isLocked());
    QVERIFY(!QFileInfo::exists(m_dir->filePath("deeper/install")));
}

void tst_UpdateWorkflow::staleLockTakenOver()
{
    // A real updater that holds the lock while it waits for its client, then is killed.
    QProcess killed;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    killed.setProcessEnvironment(environment);
    killed.start(UPDATER_BINARY, { "--maintenance-tool", FAKE_TOOL, "--repository", "r",
                                   "--application", installPath(m_clientName),
                                   "--working-directory", installPath(), "--handoff-file",
                                   m_dir->filePath("killed-handoff") });
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_dir->filePath("killed-handoff")), QByteArray("ready"), 10000);
    const QString lock = lockPathFor(installPath());
    QVERIFY(QFileInfo::exists(lock));
    killed.kill();
    QVERIFY(killed.waitForFinished());
    QVERIFY(QFileInfo::exists(lock));

    ClientStandIn client(m_dir->filePath("handoff"));
    auto dialog = makeDialog();
    dialog->show();
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(readRecords(m_dir->filePath("tool-runs")).size(), 1);
    dialog.reset();
    QVERIFY(!QFileInfo::exists(lock));
}

void tst_UpdateWorkflow::unusableTempDir_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << "missing";
    QTest::newRow("a file") << "file";
}

void tst_UpdateWorkflow::unusableTempDir()
{
    QFETCH(QString, kind);
    // Both executables are missing as well: the temporary directory is checked first. The run
    // starts in the installation, where a lock or log without a directory would land.
    if (kind == "missing") {
        qputenv("TMPDIR", QFile::encodeName(m_dir->filePath("no-such-directory")));
    } else {
        QVERIFY(writeFile(m_dir->filePath("not-a-directory"), "file"));
        qputenv("TMPDIR", QFile::encodeName(m_dir->filePath("not-a-directory")));
    }
    QVERIFY(QDir::setCurrent(installPath()));
    const QStringList before = entriesBelow(m_dir->path());
    const QStringList beforeInRoot = QDir("/").entryList({ "Quorvanta*" }, QDir::AllEntries);

    BoxDismisser user;
    auto dialog = std::make_unique<UpdateDialog>(
            m_dir->filePath("missing-tool"), "r", m_dir->filePath("missing-client"), installPath(),
            m_dir->filePath("handoff"), QStringList(), QString());
    dialog->show();
    QVERIFY(waitForFailure(dialog.get(), user, 10000));
    verifyPreparationFailure(dialog.get(), user, TempDirText, Log::None);

    // No lock, no cache directory, no log, anywhere; only the client's handoff file was written.
    QVERIFY(!dialog->m_run->m_lock);
    QVERIFY(!dialog->m_run->m_tempDir);
    QCOMPARE(entriesBelow(m_dir->path()), withHandoff(before));
    QCOMPARE(QDir("/").entryList({ "Quorvanta*" }, QDir::AllEntries), beforeInRoot);
}

void tst_UpdateWorkflow::lockNotObtainable()
{
    // The lock file cannot take its content, which stops root too: that is no other update.
    const QStringList before = entriesBelow(m_dir->path());
    BoxDismisser user;
    auto dialog = makeDialog(QString(), QString());
    {
        FileSizeLimit limit(4);
        QVERIFY(limit.isOk());
        dialog->show();
        QVERIFY(waitForFailure(dialog.get(), user, 10000));
    }
    verifyPreparationFailure(dialog.get(), user, TempDirText, Log::None);
    QVERIFY(!dialog->m_run->m_lock->isLocked());
    QVERIFY(!dialog->m_run->m_tempDir);
    QCOMPARE(entriesBelow(m_dir->path()), withStateDir(before));
}

void tst_UpdateWorkflow::stateDirNotWritable_data()
{
    QTest::addColumn<bool>("full");
    QTest::newRow("a read-only bind mount") << false;
    QTest::newRow("a full tmpfs") << true;
}

// The state directory is there and private, but nothing can be made in it: the message names it
// and the cause, not the temporary directory.
void tst_UpdateWorkflow::stateDirNotWritable()
{
    QFETCH(bool, full);
    if (::geteuid() != 0)
        QSKIP("mounting a file system needs root; CI runs as root");
    const QString dir = stateDir();
    const QByteArray native = QFile::encodeName(dir);
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(::chmod(native.constData(), 0700) == 0);
    if (full) {
        QVERIFY2(::mount("tmpfs", native.constData(), "tmpfs", 0, "size=256k,mode=0700") == 0,
                 std::strerror(errno));
    } else {
        QVERIFY2(::mount(native.constData(), native.constData(), nullptr, MS_BIND, nullptr) == 0,
                 std::strerror(errno));
    }
    const auto unmount = qScopeGuard([&] { ::umount2(native.constData(), MNT_DETACH); });
    if (full) {
        QFile filler(dir + "/filler");
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(64 * 1024, 'x');
        while (filler.write(block) == block.size()) {
        }
    } else {
        QVERIFY2(::mount(nullptr, native.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0,
                 std::strerror(errno));
    }

    BoxDismisser user;
    auto dialog = makeDialog(QString(), QString());
    dialog->show();
    QVERIFY(waitForFailure(dialog.get(), user, 10000));
    const QString text = "Не удалось создать файлы в каталоге файлов программы обновления " + dir
            + (full ? ": на диске нет свободного места." : ": он доступен только для чтения.");
    verifyPreparationFailure(dialog.get(), user, text, Log::None);
    QVERIFY(!dialog->m_run->m_lock->isLocked());
}

void tst_UpdateWorkflow::missingFiles_data()
{
    QTest::addColumn<bool>("toolMissing");
    QTest::addColumn<bool>("clientMissing");
    QTest::addColumn<bool>("installationMissing");
    QTest::newRow("tool") << true << false << false;
    QTest::newRow("client") << false << true << false;
    QTest::newRow("both") << true << true << false;
    QTest::newRow("installation") << false << false << true;
}

void tst_UpdateWorkflow::missingFiles()
{
    QFETCH(bool, toolMissing);
    QFETCH(bool, clientMissing);
    QFETCH(bool, installationMissing);
    const QString client = clientMissing ? installPath("no-such-client") : installPath(m_clientName);
    const QString installation = installationMissing ? m_dir->filePath("no-such-installation")
                                                     : installPath();
    const QStringList before = entriesBelow(m_dir->path());
    BoxDismisser user;
    auto dialog = std::make_unique<UpdateDialog>(
            toolMissing ? m_dir->filePath("no-such-tool") : QStringLiteral(FAKE_TOOL), "r", client,
            installation, m_dir->filePath("handoff"), QStringList(), QString());
    dialog->show();
    QVERIFY(waitForFailure(dialog.get(), user, 10000));
    verifyPreparationFailure(dialog.get(), user, MissingText,
                             installationMissing ? Log::Private : Log::Shared);

    if (installationMissing) {
        // Refused where the lock would be taken: without an installation there is nothing to lock.
        QVERIFY(!dialog->m_run->m_lock);
        QStringList expected = withStateDir(withHandoff(before));
        expected << QDir(m_dir->path()).relativeFilePath(dialog->m_run->m_logPath);
        expected.sort();
        QCOMPARE(entriesBelow(m_dir->path()), expected);
        return;
    }
    const QString lock = lockPathFor(installPath());
    QCOMPARE(QFileInfo(lock).fileName().size(), 86);
    QVERIFY(QFileInfo::exists(lock));
    QCOMPARE(dialog->m_run->m_lock->fileName(), lock);
}

void tst_UpdateWorkflow::readyRecordNotWritable()
{
    BoxDismisser user;
    auto dialog = makeDialog(QString(), "no-such-directory/handoff");
    dialog->show();
    QVERIFY(waitForFailure(dialog.get(), user, 10000));
    verifyPreparationFailure(dialog.get(), user, ReadyText, Log::Shared);
    QVERIFY(!QFileInfo::exists(m_dir->filePath("no-such-directory")));
}

void tst_UpdateWorkflow::handoffLinkReplaced_data()
{
    QTest::addColumn<bool>("dangling");
    QTest::newRow("link to a file") << false;
    QTest::newRow("link to nothing") << true;
}

// Whoever may create entries beside the handoff file can put a link at its name: the updater's
// records replace the link and never land where it points.
void tst_UpdateWorkflow::handoffLinkReplaced()
{
    QFETCH(bool, dangling);
    const QString target = m_dir->filePath("elsewhere");
    if (!dangling)
        QVERIFY(writeFile(target, "not a record"));
    QVERIFY(QFile::link(target, m_dir->filePath("handoff")));

    ClientStandIn client(m_dir->filePath("handoff"));
    auto dialog = makeDialog();
    dialog->show();
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(!QFileInfo(m_dir->filePath("handoff")).isSymLink());
    // The restarted client's proof replaced the updater's "starting", as every record did.
    QCOMPARE(readFile(m_dir->filePath("handoff")), QByteArray("started"));
    if (dangling)
        QVERIFY(!QFileInfo::exists(target));
    else
        QCOMPARE(readFile(target), QByteArray("not a record"));
    QCOMPARE(readRecords(m_dir->filePath("client-starts")).size(), 1);
}

void tst_UpdateWorkflow::hintAfterThreeSeconds()
{
    // One copy of the client runs on for five seconds after the confirmation.
    startClientCopy(installPath(m_clientName), 5000);
    QTRY_VERIFY(!UpdateProcesses::running(m_clientName).processIds.isEmpty());

    ClientStandIn client(m_dir->filePath("handoff"));
    auto dialog = makeDialog();
    qint64 waitingSeenAt = -1;
    qint64 hintSeenAt = -1;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (!dialog->m_run->m_timer.isValid() || client.answeredAt < 0)
            return;
        const QString text = dialog->m_statusLabel->text();
        if (text == WaitingText)
            waitingSeenAt = dialog->m_run->m_timer.elapsed();
        if (text == HintText && hintSeenAt < 0)
            hintSeenAt = dialog->m_run->m_timer.elapsed();
    });
    watcher.start(20);
    dialog->show();
    QCOMPARE(QCoreApplication::exec(), 0);

    // The poll that finds 3000 ms or more first shows the hint; the one before it does not.
    QVERIFY2(waitingSeenAt >= 2700 && waitingSeenAt < hintSeenAt,
             qPrintable(QString::number(waitingSeenAt)));
    QVERIFY2(hintSeenAt >= 3000 && hintSeenAt < 3600, qPrintable(QString::number(hintSeenAt)));
    QCOMPARE(readRecords(m_dir->filePath("tool-runs")).size(), 1);
}

void tst_UpdateWorkflow::confirmationLimit_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("fifo");
    QTest::newRow("no answer") << QByteArray() << false;
    QTest::newRow("continue with a line feed") << QByteArray("continue\n") << false;
    // Whoever may write the directory replaces "ready" with a FIFO: a plain read would wait for a
    // writer for good.
    QTest::newRow("a FIFO in place of the answer") << QByteArray() << true;
}

void tst_UpdateWorkflow::confirmationLimit()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, fifo);
    const QString handoff = m_dir->filePath("handoff");
    std::unique_ptr<ClientStandIn> client;
    if (!answer.isEmpty())
        client = std::make_unique<ClientStandIn>(handoff, answer);
    QTimer planter;
    QObject::connect(&planter, &QTimer::timeout, [&] {
        const QByteArray planted = QFile::encodeName(handoff + ".fifo");
        if (readFile(handoff) == "ready" && ::mkfifo(planted.constData(), 0600) == 0
            && ::rename(planted.constData(), QFile::encodeName(handoff).constData()) == 0) {
            planter.stop();
        }
    });
    // An updater stuck on the FIFO is let go after 20 s, so that the test fails instead of hanging.
    std::atomic<bool> done{ false };
    std::thread release;
    if (fifo) {
        planter.start(10);
        release = std::thread([&] {
            for (int i = 0; i < 200 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            while (!done) {
                const int fd = ::open(QFile::encodeName(handoff).constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    const auto stopRelease = qScopeGuard([&] {
        done = true;
        if (release.joinable())
            release.join();
    });
    BoxDismisser user;
    auto dialog = makeDialog();
    QElapsedTimer sinceStart;
    sinceStart.start();
    dialog->show();
    QVERIFY(waitForFailure(dialog.get(), user, 25000));
    QVERIFY2(sinceStart.elapsed() >= 15000 && sinceStart.elapsed() < 17000,
             qPrintable(QString::number(sinceStart.elapsed())));
    verifyPreparationFailure(dialog.get(), user, NoConfirmationText, Log::Shared);
}

void tst_UpdateWorkflow::lateConfirmationAccepted()
{
    // The client answers a second before the limit, and this thread, which the updater's checks
    // share, then stands still across the limit: the check that finds the answer comes after it.
    QElapsedTimer sinceReady;
    QTimer client;
    client.setInterval(10);
    connect(&client, &QTimer::timeout, [&] {
        if (readFile(m_dir->filePath("handoff")) != "ready")
            return;
        if (!sinceReady.isValid())
            sinceReady.start();
        if (sinceReady.elapsed() < 14000)
            return;
        client.stop();
        QSaveFile answer(m_dir->filePath("handoff"));
        QVERIFY(answer.open(QIODevice::WriteOnly) && answer.write("continue") == 8 && answer.commit());
        QThread::msleep(1500);
    });
    client.start();
    BoxDismisser user;
    auto dialog = makeDialog();
    // A failure would leave the window waiting for the user.
    connect(dialog->run(), &UpdateRun::finished, [](bool success) {
        if (!success)
            QCoreApplication::exit(1);
    });
    dialog->show();
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(user.boxes.isEmpty());
    QCOMPARE(readRecords(m_dir->filePath("tool-runs")).size(), 1);
    // Through to the restarted client, which proved its start.
    QCOMPARE(readFile(m_dir->filePath("handoff")), QByteArray("started"));
}

void tst_UpdateWorkflow::exitWaitLimit()
{
    // Three copies: two from the installation, one from elsewhere under another letter case.
    QVERIFY(QDir().mkpath(m_dir->filePath("elsewhere")));
    const QString otherCopy = m_dir->filePath("elsewhere/" + m_clientName.toUpper());
    QVERIFY(QFile::copy(FAKE_CLIENT, otherCopy));
    startClientCopy(installPath(m_clientName));
    startClientCopy(otherCopy);
    startClientCopy(installPath(m_clientName));
    QTRY_COMPARE(UpdateProcesses::running(m_clientName).processIds.size(), 3);
    const QStringList ids = UpdateProcesses::running(m_clientName).processIds;

    BoxDismisser user;
    auto dialog = makeDialog(QString(), QString());
    dialog->show();
    QElapsedTimer sinceStart;
    sinceStart.start();
    QVERIFY(waitForFailure(dialog.get(), user, 40000));
    QVERIFY2(sinceStart.elapsed() >= 30000 && sinceStart.elapsed() < 32000,
             qPrintable(QString::number(sinceStart.elapsed())));
    QCOMPARE(dialog->m_statusLabel->text(), QStringLiteral("Не удалось установить обновление."));

    const QString joined = ids.join(", ");
    QVERIFY(QRegularExpression("^\\d+, \\d+, \\d+$").match(joined).hasMatch());
    verifyPreparationFailure(dialog.get(), user, StillRunningText.arg(joined), Log::Shared);
    QVERIFY(readFile(logPath()).endsWith("Update not started: running client PIDs: " + joined.toUtf8()
                                         + "\n\nUpdate error: " + StillRunningText.arg(joined).toUtf8()
                                         + "\n"));
}

void tst_UpdateWorkflow::exitLimitCountsFromConfirmation()
{
    startClientCopy(installPath(m_clientName));
    QTRY_VERIFY(!UpdateProcesses::running(m_clientName).processIds.isEmpty());
    ClientStandIn client(m_dir->filePath("handoff"), "continue", 5000);
    BoxDismisser user;
    auto dialog = makeDialog();
    dialog->show();
    QVERIFY(waitForFailure(dialog.get(), user, 50000));
    const qint64 sinceConfirmation = user.lastDismissedAt - client.answeredAt;
    QVERIFY2(sinceConfirmation >= 30000 && sinceConfirmation < 31500,
             qPrintable(QString::number(sinceConfirmation)));
    QVERIFY(user.boxes.first().text.startsWith(StillRunningText.arg(UpdateProcesses::running(m_clientName).processIds.join(", "))));
}

QTEST_MAIN(tst_UpdateWorkflow)
#include "tst_update_workflow.moc"
