// The client library against the real updater binary in a real X server. Where the client has
// to quit and be started again, the client stand-in (which links the library) is the client;
// where the signals are watched, this suite is. The updater's message boxes are dismissed with
// xdotool, as a user would. Every test has its own temporary, runtime and application data
// directories, so nothing reaches the user's own.
#include <quorvanta/updater_launcher.h>
#include "file_size_limit.h"
#include "update_test_support.h"
#include "x11_driver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quorvanta;
using namespace TestSupport;

namespace {

const QString Repository = QStringLiteral("https://updates.example/quorvanta/канал стабильный");
const QStringList ClientArguments = { "--open", "файл с пробелами.txt", "--minimized" };
const QString NoAnswerText =
        QStringLiteral("Программа обновления не ответила. Повторите попытку позже.");
constexpr qint64 AnswerLimitMs = 14000;
constexpr qint64 UpdaterLimitMs = 15000;
constexpr qsizetype MaxRecordSize = 64 * 1024;
const QString UnreadableText = QStringLiteral("Не удалось прочитать результат обновления.");

constexpr QFileDevice::Permissions PrivateDir =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions ModeBits = PrivateDir | QFileDevice::ReadGroup
        | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
        | QFileDevice::WriteOther | QFileDevice::ExeOther;

// Gives path to the user nobody, which only root can do; false elsewhere.
bool giveToNobody(const QString &path)
{
    const passwd *nobody = ::getpwnam("nobody");
    return nobody
            && ::lchown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) == 0;
}

// Puts entry (made beside path) in path's place in one step, as the updater replaces its file.
bool replaceWith(const QString &entry, const QString &path)
{
    return ::rename(QFile::encodeName(entry).constData(), QFile::encodeName(path).constData()) == 0;
}

// Makes at path what a row names: "file" (holding record), "fifo", "link" (to path + "-target",
// which holds record) or "foreign" (a file of another user's, holding record).
bool makeEntry(const QString &kind, const QString &path, const QByteArray &record)
{
    if (kind == "file")
        return writeFile(path, record);
    if (kind == "fifo")
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    if (kind == "link")
        return writeFile(path + "-target", record) && QFile::link(path + "-target", path);
    if (kind == "foreign")
        return writeFile(path, record) && giveToNobody(path);
    return kind == "none";
}

// Runs call on a thread of its own and waits for it: false when it blocked, after a writer has
// opened fifo to let it go on.
bool returnsPromptly(const std::function<void()> &call, const QString &fifo)
{
    std::unique_ptr<QThread> thread(QThread::create(call));
    thread->start();
    if (thread->wait(5000))
        return true;
    const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0)
        ::close(fd);
    thread->wait();
    return false;
}

// Pointed into each test's own directory, and put back after it: the next test's directory is
// made in the temporary directory.
const char *const SandboxVariables[] = { "TMPDIR", "HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                         "XDG_STATE_HOME" };

// Counts the launcher's signals and when the first came.
struct Outcome
{
    explicit Outcome(UpdaterLauncher &launcher) : ready(&launcher, &UpdaterLauncher::readyToQuit),
                                                  failed(&launcher, &UpdaterLauncher::failed)
    {
        clock.start();
        QObject::connect(&launcher, &UpdaterLauncher::failed, &launcher,
                         [this] { if (at < 0) at = clock.elapsed(); });
        QObject::connect(&launcher, &UpdaterLauncher::readyToQuit, &launcher,
                         [this] { if (at < 0) at = clock.elapsed(); });
    }
    int count() const { return int(ready.count() + failed.count()); }
    QString message() const { return failed.isEmpty() ? QString() : failed.first().first().toString(); }

    // Counts the launcher's checks of the handoff file from now on. Connected after the
    // launcher's own slot, so a count means that a check has run.
    static std::unique_ptr<QSignalSpy> checks(UpdaterLauncher &launcher)
    {
        auto *poll = launcher.findChild<QTimer *>();
        return poll ? std::make_unique<QSignalSpy>(poll, &QTimer::timeout) : nullptr;
    }

    QSignalSpy ready;
    QSignalSpy failed;
    QElapsedTimer clock;
    qint64 at = -1;
};

} // namespace

class tst_UpdaterLauncher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Against the real updater.
    void successfulUpdate();
    void failedUpdate();
    void failureBeforeReady();

    // Against a stand-in that records how it was started and never writes.
    void startErrors_data();
    void startErrors();
    void commandLine();
    void commandLineDefaults();
    void startWhileStarting();
    void staleRecordRemoved_data();
    void staleRecordRemoved();
    void answerRetried();
    void handoffPlace_data();
    void handoffPlace();
    void watchedEntries_data();
    void watchedEntries();
    void placeChangedBeforeReady_data();
    void placeChangedBeforeReady();

    void defaultHandoffFile();
    void takeLastFailure_data();
    void takeLastFailure();
    void confirmStarted_data();
    void confirmStarted();

    // The example client of docs/client-contract.md against the real updater.
    void contractExample();

    // Slow: each waits out the 14 s limit.
    void answerNotWritten();
    void noAnswer();
    void lateReadyNotAnswered();

private:
    QString installPath(const QString &relative = QString()) const
    {
        const QString root = m_dir->filePath("Программы/Quorvanta клиент");
        return relative.isEmpty() ? root : root + '/' + relative;
    }
    // What the updater left in the temporary and the state directory, the installation's log
    // named as "installation log".
    QStringList leftBehind() const
    {
        QStringList left = QDir(m_dir->filePath("tmp"))
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        const QString stateDir = stateDirIn(m_dir->filePath("state"));
        const QString log = QFileInfo(installationLogIn(stateDir)).fileName();
        for (const QString &name : QDir(stateDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            left << (name == log ? QStringLiteral("installation log") : name);
        return left;
    }
    QList<QJsonObject> clientStarts() const { return readRecords(m_dir->filePath("client-starts")); }
    UpdaterLauncher::Options options(const QString &updater = UPDATER_BINARY) const;
    void writeScenario(int exitCode);
    void startClient(QProcess &client);
    void startUpdater(QProcess &updater, const QString &handoffFile);
    void launchedWith(const UpdaterLauncher::Options &options, QStringList &arguments);
    bool dismissFailure(const QStringList &otherWindows = QStringList());
    void verifyNoEarlierStart();

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_clientName;
    QHash<QByteArray, QByteArray> m_environment;
};

void tst_UpdaterLauncher::initTestCase()
{
    for (const char *name : SandboxVariables) {
        if (qEnvironmentVariableIsSet(name))
            m_environment.insert(name, qgetenv(name));
    }
}

void tst_UpdaterLauncher::init()
{
    QVERIFY(!qEnvironmentVariableIsEmpty("DISPLAY"));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(useSandbox(*m_dir));
    qunsetenv("QUORVANTA_FAKE_CLIENT_TAKE_FAILURE");
    // A restarted client confirms its start in the library's own handoff file, as a real one.
    qunsetenv("QUORVANTA_FAKE_CLIENT_START_HANDOFF");
    QVERIFY(QDir().mkpath(m_dir->filePath("runtime")));
    QVERIFY(QFile::setPermissions(m_dir->filePath("runtime"), PrivateDir));
    QVERIFY(QDir().mkpath(m_dir->filePath("home")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir->filePath("runtime")));
    qputenv("HOME", QFile::encodeName(m_dir->filePath("home")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir->filePath("data")));

    m_clientName = uniqueClientName();
    QVERIFY(QDir().mkpath(installPath()));
    QVERIFY(QFile::copy(FAKE_CLIENT, installPath(m_clientName)));
    QVERIFY(writeFile(installPath("lib/core.dat"), "core 1.0.0"));
    QVERIFY(writeFile(installPath("components.xml"), componentsXml("1.0.0")));
}

void tst_UpdaterLauncher::cleanup()
{
    for (const char *name : SandboxVariables) {
        if (m_environment.contains(name))
            qputenv(name, m_environment.value(name));
        else
            qunsetenv(name);
    }
    m_dir.reset();
}

UpdaterLauncher::Options tst_UpdaterLauncher::options(const QString &updater) const
{
    UpdaterLauncher::Options options;
    options.updater = updater;
    options.maintenanceTool = FAKE_TOOL;
    options.repository = Repository;
    options.application = installPath(m_clientName);
    options.workingDirectory = installPath();
    options.applicationArguments = ClientArguments;
    options.handoffFile = m_dir->filePath("handoff");
    return options;
}

void tst_UpdaterLauncher::writeScenario(int exitCode)
{
    const QJsonArray steps{
        QJsonObject{ { "out", "Fetching meta information from remote repositories...\n" } },
        QJsonObject{ { "write", "lib/core.dat" }, { "content", "core 1.1.0" } },
        QJsonObject{ { "version", "1.1.0" } },
    };
    const QJsonObject run{ { "steps", steps }, { "exit", exitCode } };
    QVERIFY(writeFile(m_dir->filePath("scenario.json"),
                      QJsonDocument(QJsonObject{ { "runs", QJsonArray{ run } } }).toJson()));
}

// The client stand-in in the installation, installing an update through the library.
void tst_UpdaterLauncher::startClient(QProcess &client)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUORVANTA_FAKE_CLIENT_UPDATER", UPDATER_BINARY);
    environment.insert("QUORVANTA_FAKE_CLIENT_TOOL", FAKE_TOOL);
    environment.insert("QUORVANTA_FAKE_CLIENT_REPOSITORY", Repository);
    environment.insert("QUORVANTA_FAKE_CLIENT_EXPECTED_VERSION", "1.1.0");
    environment.insert("QUORVANTA_FAKE_CLIENT_TAKE_FAILURE", "1");
    client.setProcessEnvironment(environment);
    client.setWorkingDirectory(installPath());
    client.start(installPath(m_clientName), ClientArguments);
    QVERIFY2(client.waitForStarted(), qPrintable(client.errorString()));
}

// An updater started by hand for the same installation, as the client would start it.
void tst_UpdaterLauncher::startUpdater(QProcess &updater, const QString &handoffFile)
{
    updater.start(UPDATER_BINARY, { "--maintenance-tool", FAKE_TOOL, "--repository", Repository,
                                    "--application", installPath(m_clientName),
                                    "--working-directory", installPath(), "--handoff-file",
                                    handoffFile });
    QVERIFY2(updater.waitForStarted(), qPrintable(updater.errorString()));
}

// Presses OK in the failure message and closes the update window behind it, as the user does.
bool tst_UpdaterLauncher::dismissFailure(const QStringList &otherWindows)
{
    const QString box = X11Driver::waitForWindow(X11Driver::ErrorTitle, 30000);
    if (box.isEmpty())
        return false;
    X11Driver::pressKey(box, "Return");
    QDeadlineTimer deadline(10000);
    while (!X11Driver::windows(X11Driver::ErrorTitle).isEmpty() && !deadline.hasExpired())
        QTest::qWait(100);
    for (const QString &window : X11Driver::windows(X11Driver::WindowTitle)) {
        if (!otherWindows.contains(window))
            X11Driver::pressKey(window, "Escape");
    }
    while (X11Driver::windows(X11Driver::WindowTitle).size() > otherWindows.size() && !deadline.hasExpired())
        QTest::qWait(100);
    return !deadline.hasExpired();
}

// The launcher under test must not have started the stand-in: a second launcher starts it now and
// waits for its record. A start made earlier runs the same program and records no later.
void tst_UpdaterLauncher::verifyNoEarlierStart()
{
    QVERIFY(makePrivateDir(m_dir->filePath("sentinel")));
    UpdaterLauncher::Options options = this->options(FAKE_CLIENT);
    options.handoffFile = m_dir->filePath("sentinel/handoff");
    options.applicationArguments = { "--sentinel" };
    UpdaterLauncher sentinel(options);
    sentinel.start();
    const auto sentinelStarted = [this] {
        for (const QJsonObject &start : clientStarts()) {
            if (toStringList(start.value("arguments")).contains("--sentinel"))
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(sentinelStarted(), 10000);
    QCOMPARE(clientStarts().size(), 1);
}

void tst_UpdaterLauncher::successfulUpdate()
{
    writeScenario(0);
    QProcess client;
    startClient(client);

    // The client quits on readyToQuit, which lets the update go on.
    QVERIFY(client.waitForFinished(20000));
    const QByteArray output = client.readAllStandardOutput() + client.readAllStandardError();
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QVERIFY2(client.exitCode() == 0 && output.contains("fake_client: confirmed, exiting"),
             output.constData());

    // The updater restarts the client and exits, taking its lock and directories with it.
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 2, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(leftBehind(), QStringList{ "installation log" }, 10000);
    QCOMPARE(readFile(installPath("lib/core.dat")), QByteArray("core 1.1.0"));

    const QJsonObject launch = clientStarts().at(0);
    const QJsonObject restart = clientStarts().at(1);
    const QString handoffFile = launch.value("handoffFile").toString();
    QVERIFY2(handoffFile.startsWith(m_dir->filePath("data/")), qPrintable(handoffFile));
    QCOMPARE(restart.value("handoffFile").toString(), handoffFile);
    QCOMPARE(toStringList(restart.value("arguments")), ClientArguments);
    QCOMPARE(restart.value("workingDirectory").toString(), installPath());
    QCOMPARE(restart.value("lastFailure").toString(), QString());
    // The restarted client found "starting" and proved its start; a later start takes the
    // proof as the outcome of a success and leaves nothing.
    QCOMPARE(readFile(handoffFile), QByteArray("started"));
    QCOMPARE(UpdaterLauncher::takeLastFailure(handoffFile), QString());
    QVERIFY(!QFileInfo::exists(handoffFile));
}

void tst_UpdaterLauncher::failedUpdate()
{
    writeScenario(1);
    QProcess client;
    startClient(client);
    QVERIFY(client.waitForFinished(20000));
    QCOMPARE(client.exitCode(), 0);

    // The updater writes its record before it shows the message, and restarts the client only
    // after the user dismissed it, so this is the record the restarted client reads.
    QVERIFY(!X11Driver::waitForWindow(X11Driver::ErrorTitle, 30000).isEmpty());
    QCOMPARE(clientStarts().size(), 1);
    const QString handoffFile = clientStarts().first().value("handoffFile").toString();
    const QByteArray record = readFile(handoffFile);
    QVERIFY2(record.startsWith("error\n") && record.size() > 6, record.constData());
    QCOMPARE(readFile(installPath("lib/core.dat")), QByteArray("core 1.0.0"));

    QVERIFY(dismissFailure());
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(leftBehind(), QStringList{ "installation log" }, 10000);
    const QJsonObject restart = clientStarts().at(1);
    QCOMPARE(restart.value("handoffFile").toString(), handoffFile);
    QCOMPARE(restart.value("lastFailure").toString(), QString::fromUtf8(record.mid(6)));

    // Taken once: the next start hears nothing more of it.
    QVERIFY(!QFileInfo::exists(handoffFile));
    QCOMPARE(UpdaterLauncher::takeLastFailure(handoffFile), QString());
}

void tst_UpdaterLauncher::failureBeforeReady()
{
    // Another updater of the same installation holds the lock: confirmed by its client, it
    // waits up to 30 s for a copy of the client that keeps running.
    QProcess copy;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUORVANTA_FAKE_CLIENT_STAY_MS", "-1");
    environment.remove("QUORVANTA_FAKE_CLIENT_RECORD");
    copy.setProcessEnvironment(environment);
    copy.start(installPath(m_clientName), {});
    QVERIFY(copy.waitForStarted());
    ClientStandIn firstClient(m_dir->filePath("handoff-first"));
    QProcess first;
    startUpdater(first, m_dir->filePath("handoff-first"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_dir->filePath("handoff-first")), QByteArray("continue"), 10000);
    const QStringList firstWindow = { X11Driver::waitForWindow(X11Driver::WindowTitle) };
    QVERIFY(!firstWindow.first().isEmpty());

    UpdaterLauncher launcher(options());
    Outcome outcome(launcher);
    launcher.start();
    QTRY_COMPARE_WITH_TIMEOUT(outcome.count(), 1, 10000);
    QCOMPARE(outcome.failed.count(), 1);
    const QString message = outcome.message();
    QVERIFY(dismissFailure(firstWindow));
    // Reported through failed(), so not again at the next start.
    QVERIFY(!QFileInfo::exists(m_dir->filePath("handoff")));

    // The same refusal, with the record kept for a look: it is what failed() passed on.
    QProcess reference;
    startUpdater(reference, m_dir->filePath("handoff-reference"));
    QVERIFY(dismissFailure(firstWindow));
    QVERIFY(reference.waitForFinished(10000));
    QCOMPARE(message, QString::fromUtf8(readFile(m_dir->filePath("handoff-reference")).mid(6)));
    QVERIFY2(readFile(m_dir->filePath("handoff-reference")).startsWith("error\n"),
             readFile(m_dir->filePath("handoff-reference")).constData());

    // The client was never told to quit, and nothing else followed.
    QCOMPARE(outcome.ready.count(), 0);
    QCOMPARE(outcome.count(), 1);
    QCOMPARE(first.state(), QProcess::Running);
    first.kill();
    copy.kill();
    QVERIFY(first.waitForFinished() && copy.waitForFinished());
}

void tst_UpdaterLauncher::startErrors_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("named");
    QTest::newRow("updater missing") << "missing" << "no updater here";
    QTest::newRow("updater is a directory") << "directory" << "updater directory";
    QTest::newRow("updater not executable") << "not executable" << "updater.txt";
    QTest::newRow("no maintenance tool") << "no tool" << "";
    QTest::newRow("no repository") << "no repository" << "";
    QTest::newRow("handoff directory missing") << "handoff directory" << "missing directory";
    QTest::newRow("directory in the handoff file's place") << "handoff file" << "handoff";
}

void tst_UpdaterLauncher::startErrors()
{
    QFETCH(QString, fault);
    QFETCH(QString, named);

    // Where the updater itself is fine, the stand-in would record a start.
    UpdaterLauncher::Options options = this->options(FAKE_CLIENT);
    if (fault == "missing") {
        options.updater = m_dir->filePath(named);
    } else if (fault == "directory") {
        options.updater = m_dir->filePath(named);
        QVERIFY(QDir().mkpath(options.updater));
    } else if (fault == "not executable") {
        options.updater = m_dir->filePath(named);
        QVERIFY(writeFile(options.updater, "#!/bin/sh\n"));
        QVERIFY(QFile::setPermissions(options.updater, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    } else if (fault == "no tool") {
        options.maintenanceTool.clear();
    } else if (fault == "no repository") {
        options.repository.clear();
    } else if (fault == "handoff directory") {
        options.handoffFile = m_dir->filePath(named + "/handoff");
    } else if (fault == "handoff file") {
        QVERIFY(writeFile(m_dir->filePath(named + "/inside"), "kept"));
    }

    UpdaterLauncher launcher(options);
    Outcome outcome(launcher);
    launcher.start();
    QCOMPARE(outcome.count(), 0); // never from inside start()
    QTRY_COMPARE_WITH_TIMEOUT(outcome.failed.count(), 1, 1000);
    const QString message = outcome.message();
    QVERIFY2(!message.isEmpty() && message.contains(named), qPrintable(message));
    verifyNoEarlierStart();
    QCOMPARE(outcome.count(), 1);
    if (fault == "handoff file")
        QCOMPARE(readFile(m_dir->filePath(named + "/inside")), QByteArray("kept"));
}

// Starts the launcher with the recording stand-in for the updater and returns its arguments.
void tst_UpdaterLauncher::launchedWith(const UpdaterLauncher::Options &options,
                                       QStringList &arguments)
{
    UpdaterLauncher launcher(options);
    Outcome outcome(launcher);
    launcher.start();
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 1, 10000);
    QCOMPARE(outcome.count(), 0);
    arguments = toStringList(clientStarts().first().value("arguments"));
}

void tst_UpdaterLauncher::commandLine()
{
    UpdaterLauncher::Options options = this->options(FAKE_CLIENT);
    options.maintenanceTool = installPath("maintenance tool");
    options.applicationArguments = { "--profile", "Рабочий профиль", "", "--",
                                     "--application-argument", "a=b" };
    options.expectedVersion = "1.4.2";
    options.handoffFile = m_dir->filePath("личный каталог/handoff");
    QVERIFY(QDir().mkpath(m_dir->filePath("личный каталог")));

    const QStringList expected = {
        "--maintenance-tool", installPath("maintenance tool"), "--repository", Repository,
        "--application", installPath(m_clientName), "--working-directory", installPath(),
        "--handoff-file", m_dir->filePath("личный каталог/handoff"),
        "--application-argument", "--profile", "--application-argument", "Рабочий профиль",
        "--application-argument", "", "--application-argument", "--",
        "--application-argument", "--application-argument", "--application-argument", "a=b",
        "--expected-version", "1.4.2",
    };
    QStringList arguments;
    launchedWith(options, arguments);
    QCOMPARE(arguments, expected);
}

void tst_UpdaterLauncher::commandLineDefaults()
{
    UpdaterLauncher::Options options;
    options.updater = FAKE_CLIENT;
    options.maintenanceTool = FAKE_TOOL;
    options.repository = Repository;

    const QString handoffFile = UpdaterLauncher::defaultHandoffFile();
    QVERIFY2(handoffFile.startsWith(m_dir->filePath("data/")), qPrintable(handoffFile));
    const QStringList expected = {
        "--maintenance-tool", FAKE_TOOL, "--repository", Repository,
        "--application", QCoreApplication::applicationFilePath(),
        "--working-directory", QCoreApplication::applicationDirPath(),
        "--handoff-file", handoffFile,
    };
    QStringList arguments;
    launchedWith(options, arguments);
    QCOMPARE(arguments, expected);
}

void tst_UpdaterLauncher::startWhileStarting()
{
    qputenv("QUORVANTA_FAKE_CLIENT_STAY_MS", "1500");
    UpdaterLauncher launcher(options(FAKE_CLIENT));
    Outcome outcome(launcher);
    launcher.start();
    QTest::ignoreMessage(QtWarningMsg, "UpdaterLauncher::start: the updater is already being started");
    launcher.start();
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 1, 10000);
    // A second updater would have been started with the first and recorded long before the first
    // ends.
    const qint64 pid = clientStarts().first().value("pid").toInteger();
    QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 10000);
    QCOMPARE(clientStarts().size(), 1);
    QCOMPARE(outcome.count(), 0);
}

void tst_UpdaterLauncher::staleRecordRemoved_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("linkTarget");
    QTest::newRow("ready of an earlier run") << QByteArray("ready") << QString();
    QTest::newRow("error of an earlier run") << QByteArray("error\nold failure") << QString();
    QTest::newRow("continue of an earlier run") << QByteArray("continue") << QString();
    QTest::newRow("link to a ready elsewhere") << QByteArray("ready") << "elsewhere";
    QTest::newRow("dangling link") << QByteArray() << "gone";
}

void tst_UpdaterLauncher::staleRecordRemoved()
{
    QFETCH(QByteArray, record);
    QFETCH(QString, linkTarget);
    if (linkTarget.isEmpty()) {
        QVERIFY(writeFile(m_dir->filePath("handoff"), record));
    } else {
        if (!record.isEmpty())
            QVERIFY(writeFile(m_dir->filePath(linkTarget), record));
        QVERIFY(QFile::link(m_dir->filePath(linkTarget), m_dir->filePath("handoff")));
    }

    // The stand-in never writes, so any answer would come from the old record.
    UpdaterLauncher launcher(options(FAKE_CLIENT));
    Outcome outcome(launcher);
    launcher.start();
    QVERIFY(!QFileInfo::exists(m_dir->filePath("handoff")));
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 1, 10000);
    const auto checks = Outcome::checks(launcher);
    QVERIFY(checks);
    QTRY_VERIFY_WITH_TIMEOUT(checks->count() >= 2 || outcome.count() > 0, 5000);
    QCOMPARE(outcome.count(), 0);
    QVERIFY(!QFileInfo::exists(m_dir->filePath("handoff")));
    QVERIFY(!QFileInfo(m_dir->filePath("handoff")).isSymLink());
    // The link goes, not what it pointed to.
    if (!record.isEmpty() && !linkTarget.isEmpty())
        QCOMPARE(readFile(m_dir->filePath(linkTarget)), record);
}

void tst_UpdaterLauncher::answerRetried()
{
    // An answer that cannot be written for a while (on Windows: the updater has the file open
    // for its check) is written at a later check, and only then does the client quit.
    UpdaterLauncher launcher(options(FAKE_CLIENT));
    Outcome outcome(launcher);
    launcher.start();
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 1, 10000);
    {
        // Room for "ready", not for the 8 bytes of "continue".
        FileSizeLimit limit(7);
        QVERIFY(limit.isOk());
        QVERIFY(writeFile(m_dir->filePath("handoff"), "ready"));
        const auto checks = Outcome::checks(launcher);
        QVERIFY(checks);
        QTRY_VERIFY_WITH_TIMEOUT(checks->count() >= 3 || outcome.count() > 0, 5000);
        QCOMPARE(outcome.count(), 0);
        QCOMPARE(readFile(m_dir->filePath("handoff")), QByteArray("ready"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(outcome.count(), 1, 5000);
    QCOMPARE(outcome.ready.count(), 1);
    QCOMPARE(readFile(m_dir->filePath("handoff")), QByteArray("continue"));
}

void tst_UpdaterLauncher::answerNotWritten()
{
    // This test writes the updater's "ready"; the stand-in only shows that one was started.
    UpdaterLauncher launcher(options(FAKE_CLIENT));
    Outcome outcome(launcher);
    launcher.start();
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 1, 10000);
    {
        // Room for "ready", not for the 8 bytes of "continue", until the limit has passed.
        FileSizeLimit limit(7);
        QVERIFY(limit.isOk());
        QVERIFY(writeFile(m_dir->filePath("handoff"), "ready"));
        QTRY_COMPARE_WITH_TIMEOUT(outcome.count(), 1, 16000);
    }
    QCOMPARE(outcome.failed.count(), 1);
    QVERIFY2(outcome.at >= 14000 && outcome.at < 15000, qPrintable(QString::number(outcome.at)));
    // The reason the answer failed, not the plain timeout.
    QVERIFY2(outcome.message().contains(m_dir->filePath("handoff")), qPrintable(outcome.message()));
    // Nothing half-written: the updater still sees its own record, and no partial answer lies about.
    QCOMPARE(readFile(m_dir->filePath("handoff")), QByteArray("ready"));
    QCOMPARE(QDir(m_dir->path()).entryList({ "handoff*" }, QDir::Files | QDir::Hidden),
             QStringList{ "handoff" });
}

void tst_UpdaterLauncher::defaultHandoffFile()
{
    // The data directory's parent exists and is readable to all; the rest is made for the user.
    QVERIFY(QDir().mkpath(m_dir->filePath("data")));
    QVERIFY(QFile::setPermissions(m_dir->filePath("data"), PrivateDir | QFileDevice::ReadGroup
                                          | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                          | QFileDevice::ExeOther));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir->filePath("data/nested/share")));

    const QString handoffFile = UpdaterLauncher::defaultHandoffFile();
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QVERIFY2(appData.startsWith(m_dir->filePath("data/nested/share/")), qPrintable(appData));
    QCOMPARE(QFileInfo(handoffFile).absolutePath(), appData);
    QVERIFY(!QFileInfo::exists(handoffFile));
    for (QString dir = appData; dir != m_dir->filePath("data"); dir = QFileInfo(dir).path()) {
        QVERIFY2(QFileInfo(dir).isDir(), qPrintable(dir));
        QVERIFY2((QFile::permissions(dir) & ModeBits) == PrivateDir, qPrintable(dir));
    }
    QCOMPARE(QFile::permissions(m_dir->filePath("data")) & ModeBits,
             PrivateDir | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                     | QFileDevice::ExeOther);

    // The same file again, and an existing directory keeps the mode its owner gave it.
    QVERIFY(QFile::setPermissions(appData, PrivateDir | QFileDevice::ReadGroup | QFileDevice::ExeGroup));
    QCOMPARE(UpdaterLauncher::defaultHandoffFile(), handoffFile);
    QCOMPARE(QFile::permissions(appData) & ModeBits,
             PrivateDir | QFileDevice::ReadGroup | QFileDevice::ExeGroup);
}

void tst_UpdaterLauncher::takeLastFailure_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("kept");
    const QByteArray longest = "error\n" + QByteArray(MaxRecordSize - 6, 'x');
    QTest::newRow("no update ran") << "none" << QByteArray() << QString() << false;
    QTest::newRow("failed") << "file" << QByteArray("error\nНе удалось.\n\nЛог: Quorvanta-update.log")
                            << QString("Не удалось.\n\nЛог: Quorvanta-update.log") << false;
    QTest::newRow("succeeded") << "file" << QByteArray("continue") << QString() << false;
    QTest::newRow("still handing over") << "file" << QByteArray("ready") << QString() << true;
    // The updater waits for confirmStarted(), which comes after this call at a client's start.
    QTest::newRow("start awaited") << "file" << QByteArray("starting") << QString() << true;
    QTest::newRow("start proven") << "file" << QByteArray("started") << QString() << false;
    QTest::newRow("the longest record") << "file" << longest << QString::fromUtf8(longest.mid(6))
                                        << false;
    QTest::newRow("a byte too long") << "file" << longest + 'x' << UnreadableText << false;
    QTest::newRow("a huge record") << "file" << "error\n" + QByteArray(8 << 20, 'x') << UnreadableText
                                   << false;
    // Nobody's records but the updater's: nothing is read, and nothing removed.
    QTest::newRow("FIFO") << "fifo" << QByteArray() << QString() << true;
    QTest::newRow("link to a record") << "link" << QByteArray("error\nelsewhere") << QString() << true;
    QTest::newRow("another user's record") << "foreign" << QByteArray("error\nplanted") << QString()
                                           << true;
}

void tst_UpdaterLauncher::takeLastFailure()
{
    QFETCH(QString, entry);
    QFETCH(QByteArray, record);
    QFETCH(QString, failure);
    QFETCH(bool, kept);

    const QString handoffFile = m_dir->filePath("handoff");
    if (!makeEntry(entry, handoffFile, record) && entry == "foreign")
        QSKIP("Only root can give a file to another user");
    QVERIFY(QFileInfo::exists(handoffFile) || entry == "none");
    QString taken;
    const auto take = [&] { taken = UpdaterLauncher::takeLastFailure(handoffFile); };
    QVERIFY2(returnsPromptly(take, handoffFile), "takeLastFailure() blocked");
    QCOMPARE(taken, failure);
    QCOMPARE(QFileInfo::exists(handoffFile) || QFileInfo(handoffFile).isSymLink(), kept);
    QVERIFY2(returnsPromptly(take, handoffFile), "takeLastFailure() blocked");
    QCOMPARE(taken, QString());
    if (kept && entry != "fifo")
        QCOMPARE(readFile(handoffFile), record);
    if (entry == "link")
        QCOMPARE(readFile(handoffFile + "-target"), record);
}

void tst_UpdaterLauncher::confirmStarted_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<bool>("confirmed");
    QTest::newRow("the updater waits") << "file" << QByteArray("starting") << true;
    // Any other record is an outcome or a handoff, which stays for takeLastFailure().
    QTest::newRow("no update ran") << "none" << QByteArray() << false;
    QTest::newRow("a failure") << "file" << QByteArray("error\nНовая версия 2.0.0 не запустилась") << false;
    QTest::newRow("handing over") << "file" << QByteArray("ready") << false;
    QTest::newRow("a success") << "file" << QByteArray("continue") << false;
    QTest::newRow("confirmed already") << "file" << QByteArray("started") << false;
    QTest::newRow("a line end after it") << "file" << QByteArray("starting\n") << false;
    QTest::newRow("FIFO") << "fifo" << QByteArray() << false;
    QTest::newRow("link to the record") << "link" << QByteArray("starting") << false;
    QTest::newRow("another user's record") << "foreign" << QByteArray("starting") << false;
    QTest::newRow("a directory others may write") << "shared" << QByteArray("starting") << false;
}

// The client's proof replaces only the updater's own "starting", through a new file renamed over
// it, and never waits on or writes through what someone else put there.
void tst_UpdaterLauncher::confirmStarted()
{
    QFETCH(QString, entry);
    QFETCH(QByteArray, record);
    QFETCH(bool, confirmed);

    QString handoffFile = m_dir->filePath("handoff");
    if (entry == "shared") {
        QVERIFY(QDir().mkpath(m_dir->filePath("shared")));
        QVERIFY(QFile::setPermissions(m_dir->filePath("shared"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                              | QFileDevice::ExeOwner | QFileDevice::WriteOther
                                              | QFileDevice::ExeOther | QFileDevice::ReadOther));
        handoffFile = m_dir->filePath("shared/handoff");
        entry = "file";
    }
    if (!makeEntry(entry, handoffFile, record) && entry == "foreign")
        QSKIP("Only root can give a file to another user");
    bool answer = !confirmed;
    QVERIFY2(returnsPromptly([&] { answer = UpdaterLauncher::confirmStarted(handoffFile); }, handoffFile),
             "confirmStarted() blocked");
    QCOMPARE(answer, confirmed);
    if (confirmed) {
        QCOMPARE(readFile(handoffFile), QByteArray("started"));
        QVERIFY(!QFileInfo(handoffFile).isSymLink());
    } else if (entry == "file" || entry == "foreign") {
        QCOMPARE(readFile(handoffFile), record);
    } else if (entry == "link") {
        QVERIFY(QFileInfo(handoffFile).isSymLink());
        QCOMPARE(readFile(handoffFile + "-target"), record);
    } else if (entry == "none") {
        QVERIFY(!QFileInfo::exists(handoffFile));
    }
}

void tst_UpdaterLauncher::handoffPlace_data()
{
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("message");
    const QString shared =
            QStringLiteral("В каталог файла передачи управления {dir} могут писать другие пользователи.");
    QTest::newRow("directory anyone may write") << "1777" << shared;
    QTest::newRow("directory a group of others may write") << "0770 nogroup" << shared;
    QTest::newRow("directory the user's private group may write") << "0770" << QString();
    QTest::newRow("another user's directory")
            << "foreign directory"
            << "Каталог файла передачи управления {dir} принадлежит другому пользователю.";
    QTest::newRow("another user's file at the name")
            << "foreign file" << "Файл передачи управления {file} принадлежит другому пользователю.";
}

// The updater's record and the "continue" go into the handoff file's directory; where another
// user may put a link there, nothing is started.
void tst_UpdaterLauncher::handoffPlace()
{
    QFETCH(QString, place);
    QFETCH(QString, message);

    const QString dir = m_dir->filePath("shared");
    const QByteArray nativeDir = QFile::encodeName(dir);
    const QString handoffFile = dir + "/handoff";
    QVERIFY(QDir().mkpath(dir));
    if (place == "1777") {
        QCOMPARE(::chmod(nativeDir.constData(), 01777), 0);
    } else if (place == "0770 nogroup") {
        QCOMPARE(::chmod(nativeDir.constData(), 0770), 0);
        const group *others = ::getgrnam("nogroup");
        QVERIFY(others && others->gr_gid != ::getegid());
        if (::chown(nativeDir.constData(), uid_t(-1), others->gr_gid) != 0)
            QSKIP("Only root can give a directory to a group it is not in");
    } else if (place == "0770") {
        // As a umask of 002 leaves a directory where every user has a group of their own.
        QCOMPARE(::chmod(nativeDir.constData(), 0770), 0);
        const passwd *user = ::getpwuid(::geteuid());
        const group *own = ::getgrgid(::getegid());
        if (!user || !own || qstrcmp(user->pw_name, own->gr_name) != 0 || own->gr_mem[0])
            QSKIP("This user's primary group is not a group of its own");
    } else if (place == "foreign directory") {
        if (!giveToNobody(dir))
            QSKIP("Only root can give a directory to another user");
    } else if (place == "foreign file") {
        if (!makeEntry("foreign", handoffFile, "error\nplanted"))
            QSKIP("Only root can give a file to another user");
    }

    UpdaterLauncher::Options options = this->options(FAKE_CLIENT);
    options.handoffFile = handoffFile;
    UpdaterLauncher launcher(options);
    Outcome outcome(launcher);
    launcher.start();
    if (message.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 1, 10000);
        QCOMPARE(outcome.count(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(outcome.count(), 1, 5000);
    QCOMPARE(outcome.failed.count(), 1);
    QCOMPARE(outcome.message(),
             QString(message).replace("{dir}", dir).replace("{file}", handoffFile));
    verifyNoEarlierStart();
    QCOMPARE(outcome.count(), 1);
    if (place == "foreign file")
        QCOMPARE(readFile(handoffFile), QByteArray("error\nplanted"));
}

void tst_UpdaterLauncher::watchedEntries_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("failure");
    // Not the updater's: the watch goes on and answers the updater's "ready" that follows.
    QTest::newRow("FIFO") << "fifo" << QByteArray() << QString();
    QTest::newRow("link to a ready") << "link" << QByteArray("ready") << QString();
    QTest::newRow("another user's ready") << "foreign" << QByteArray("ready") << QString();
    // Too long for a record: reported as unreadable.
    QTest::newRow("oversized error record") << "file" << "error\n" + QByteArray(MaxRecordSize, 'x')
                                            << UnreadableText;
}

// What appears at the handoff file's name while the launcher waits for the updater.
void tst_UpdaterLauncher::watchedEntries()
{
    QFETCH(QString, entry);
    QFETCH(QByteArray, record);
    QFETCH(QString, failure);

    const QString handoffFile = m_dir->filePath("handoff");
    const QString staged = m_dir->filePath("handoff-staged");
    UpdaterLauncher launcher(options(FAKE_CLIENT));
    Outcome outcome(launcher);
    launcher.start();
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 1, 10000);
    if (!makeEntry(entry, staged, record) && entry == "foreign")
        QSKIP("Only root can give a file to another user");
    QVERIFY(replaceWith(staged, handoffFile));

    if (!failure.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(outcome.count(), 1, 5000);
        QCOMPARE(outcome.message(), failure);
        QVERIFY(!QFileInfo::exists(handoffFile));
        return;
    }
    const auto checks = Outcome::checks(launcher);
    QVERIFY(checks);
    QTRY_VERIFY_WITH_TIMEOUT(checks->count() >= 2 || outcome.count() > 0, 5000);
    QCOMPARE(outcome.count(), 0);

    QVERIFY(writeFile(staged, "ready"));
    QVERIFY(replaceWith(staged, handoffFile));
    QTRY_COMPARE_WITH_TIMEOUT(outcome.count(), 1, 5000);
    QCOMPARE(outcome.ready.count(), 1);
    QCOMPARE(readFile(handoffFile), QByteArray("continue"));
    if (entry == "link")
        QCOMPARE(readFile(staged + "-target"), QByteArray("ready"));
}

void tst_UpdaterLauncher::placeChangedBeforeReady_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("message");
    QTest::newRow("made writable for anyone")
            << "chmod 0777"
            << "В каталог файла передачи управления {dir} могут писать другие пользователи.";
    QTest::newRow("given to another user")
            << "chown nobody" << "Каталог файла передачи управления {dir} принадлежит другому пользователю.";
}

// The handoff directory was private at start() and is not any more when the updater's "ready"
// comes: no "continue" goes there, and the client is told why instead of being told to quit.
void tst_UpdaterLauncher::placeChangedBeforeReady()
{
    QFETCH(QString, change);
    QFETCH(QString, message);

    const QString dir = m_dir->filePath("handoff directory");
    const QString handoffFile = dir + "/handoff";
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(QFile::setPermissions(dir, PrivateDir));
    UpdaterLauncher::Options options = this->options(FAKE_CLIENT);
    options.handoffFile = handoffFile;
    UpdaterLauncher launcher(options);
    Outcome outcome(launcher);
    launcher.start();
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 1, 10000);
    QCOMPARE(outcome.count(), 0);

    if (change == "chmod 0777") {
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0777), 0);
    } else if (!giveToNobody(dir)) {
        QSKIP("Only root can give a directory to another user");
    }
    // The updater's record, a file of this user's, put in place as the updater does.
    QVERIFY(writeFile(m_dir->filePath("handoff-staged"), "ready"));
    QVERIFY(replaceWith(m_dir->filePath("handoff-staged"), handoffFile));

    QTRY_COMPARE_WITH_TIMEOUT(outcome.count(), 1, 5000);
    QCOMPARE(outcome.failed.count(), 1);
    QCOMPARE(outcome.message(), QString(message).replace("{dir}", dir));
    QCOMPARE(readFile(handoffFile), QByteArray("ready"));
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{ "handoff" });
}

void tst_UpdaterLauncher::contractExample()
{
    // Laid out as the example expects: the updater and the maintenance tool beside the client.
    QVERIFY(QFile::remove(installPath(m_clientName)));
    QVERIFY(QFile::copy(CONTRACT_EXAMPLE, installPath(m_clientName)));
    QVERIFY(QFile::copy(UPDATER_BINARY, installPath("updater_helper")));
    QVERIFY(QFile::copy(FAKE_TOOL, installPath("maintenancetool")));
    writeScenario(0);

    QProcess client;
    client.setWorkingDirectory(installPath());
    client.start(installPath(m_clientName), { "--update", "--profile", "Рабочий профиль" });
    QVERIFY2(client.waitForFinished(20000), "the example did not quit for the update");
    const QByteArray output = client.readAllStandardOutput() + client.readAllStandardError();
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QVERIFY2(client.exitCode() == 0 && output.isEmpty(), output.constData());

    // The handoff file holds "continue" until the restarted example proves its start: it is
    // started without --update, in the installation, once the update is in.
    QDir data(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    const QString handoffFile = data.filePath(m_clientName + "/update-handoff");
    QTRY_COMPARE_WITH_TIMEOUT(readFile(handoffFile), QByteArray("continue"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(handoffFile), QByteArray("started"), 30000);
    QCOMPARE(readFile(installPath("lib/core.dat")), QByteArray("core 1.1.0"));
    QTRY_COMPARE_WITH_TIMEOUT(leftBehind(), QStringList{ "installation log" }, 10000);
    const QList<QJsonObject> toolRuns = readRecords(m_dir->filePath("tool-runs"));
    QCOMPARE(toolRuns.size(), 1);
}

void tst_UpdaterLauncher::noAnswer()
{
    // A stand-in that starts, outlives the limit and never writes a record.
    qputenv("QUORVANTA_FAKE_CLIENT_STAY_MS", QByteArray::number(UpdaterLimitMs + 1000));
    UpdaterLauncher launcher(options(FAKE_CLIENT));
    Outcome outcome(launcher);
    launcher.start();
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(outcome.count(), 1, UpdaterLimitMs + 1000);
    QCOMPARE(outcome.failed.count(), 1);
    QCOMPARE(outcome.message(), NoAnswerText);
    QVERIFY2(outcome.at >= AnswerLimitMs && outcome.at < UpdaterLimitMs,
             qPrintable(QString::number(outcome.at)));
    // Nothing more, up to the updater's end.
    const qint64 pid = clientStarts().first().value("pid").toInteger();
    QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 10000);
    QCOMPARE(outcome.count(), 1);
}

void tst_UpdaterLauncher::lateReadyNotAnswered()
{
    // The client's event loop is busy across the limit while the updater gets ready: by the time
    // the client looks, the updater is about to give up, so the client must not quit for it.
    // The stand-in plays the updater's timeline: it gives up at its limit, when this test writes
    // the updater's error record, and ends a second later.
    qputenv("QUORVANTA_FAKE_CLIENT_STAY_MS", QByteArray::number(UpdaterLimitMs + 1000));
    UpdaterLauncher launcher(options(FAKE_CLIENT));
    Outcome outcome(launcher);
    launcher.start();
    // A coarse timer may fire up to 5 % early, which would bring the "ready" before the limit.
    QTimer::singleShot(AnswerLimitMs - 500, Qt::PreciseTimer, this, [this] {
        QVERIFY(writeFile(m_dir->filePath("handoff"), "ready"));
        QThread::msleep(1000);
    });
    const QByteArray updaterRecord =
            "error\nКлиент не подтвердил начало обновления. Повторите попытку.";
    QTimer::singleShot(UpdaterLimitMs, Qt::PreciseTimer, this, [this, updaterRecord] {
        QVERIFY(writeFile(m_dir->filePath("handoff-record"), updaterRecord));
        QVERIFY(replaceWith(m_dir->filePath("handoff-record"), m_dir->filePath("handoff")));
    });
    QTRY_COMPARE_WITH_TIMEOUT(outcome.count(), 1, UpdaterLimitMs + 1000);
    QCOMPARE(outcome.message(), NoAnswerText);
    QCOMPARE(readFile(m_dir->filePath("handoff")), QByteArray("ready"));

    // A launcher still watching would report the updater's record too, and take it away from the
    // client's next start.
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_dir->filePath("handoff")), updaterRecord, 5000);
    const qint64 pid = clientStarts().first().value("pid").toInteger();
    QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 10000);
    QCOMPARE(outcome.count(), 1);
    QCOMPARE(readFile(m_dir->filePath("handoff")), updaterRecord);
}

QTEST_GUILESS_MAIN(tst_UpdaterLauncher)
#include "tst_updater_launcher.moc"
