// The Windows updater under Wine, end to end: the Win32 client stand-in starts it as the Quorvanta
// client does and hands over through a private file; the Win32 maintenance tool stand-in changes
// the installation. The test plays the user in front of the screen (xdotool) and reads what the
// updater left behind. Paths carry Cyrillic letters and blanks throughout.
#include "update_test_support.h"
#include "wine_driver.h"
#include "x11_driver.h"

#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>

using namespace TestSupport;

namespace {

const QString Repository = QStringLiteral("https://updates.example/quorvanta/канал стабильный");
const QStringList ClientArguments = { "--profile", "Рабочий профиль", "--minimized" };
const QString ToolFailed = QStringLiteral("Maintenance tool завершился с кодом 1.");

// File contents by relative path; Wine gives restored files Unix permissions of its own.
QMap<QString, QByteArray> contents(const QString &dir)
{
    QMap<QString, QByteArray> files;
    const QMap<QString, FileState> state = snapshot(dir);
    for (auto it = state.cbegin(); it != state.cend(); ++it)
        files.insert(it.key(), it.value().content);
    return files;
}

} // namespace

class tst_WindowsUpdate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void successfulUpdate();
    void clientCopyStaysOpen();
    void newClientExitsWithOne();
    void failedToolUpdaterOutside();
    void failedToolUpdaterInside();
    void lockHeldByAnotherUpdater();
    void staleLockTakenOver();
    void toolEndsWithUpdater();
    void sessionEnds();
    void handoffReadWhileReplaced();
    void backupInView();

private:
    void startLongUpdate(QProcess &updater, bool deleteFirst = false);
    void writeScenario(int exitCode);
    QProcessEnvironment environment() const;
    void launchClient(QProcess &client, const QString &updater);
    // preload: a library for the Unix side of the Wine processes (LD_PRELOAD).
    void startUpdater(QProcess &updater, const QString &application, const QString &repository,
                      const QString &handoffFile = QString(), const QString &preload = QString());
    QList<double> statusDifferences(const QImage &image, const QStringList &texts);
    void failedTool(const QString &updater);

    QString installPath(const QString &relative = QString()) const
    {
        const QString root = m_dir->filePath(QStringLiteral("Программы/Quorvanta клиент"));
        return relative.isEmpty() ? root : root + '/' + relative;
    }
    QString tempPath() const { return m_dir->filePath(QStringLiteral("временные файлы")); }
    // The installation's log in the state directory under the prefix's %LOCALAPPDATA%.
    QString logPath() const { return TestSupport::installationLogIn(WineDriver::stateDir()); }
    // What the updater left in the temporary and the state directory, the installation's log
    // named as "installation log", and the interrupted run's that a recovery keeps beside it as
    // "interrupted run's log".
    QStringList leftBehind() const
    {
        QStringList left = leftInTemp();
        const QString log = QFileInfo(logPath()).fileName();
        for (const QString &name : QDir(WineDriver::stateDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            left << (name == log ? QStringLiteral("installation log")
                                 : name == log + ".1" ? QStringLiteral("interrupted run's log") : name);
        return left;
    }
    // In the prefix's user profile, the only place where the client library accepts it.
    QString handoffPath() const { return m_profileDir->filePath(QStringLiteral("handoff")); }
    QString profileHandoffPath() const
    {
        return QStringLiteral("C:\\users\\%1\\%2\\handoff")
                .arg(m_profileUser, QFileInfo(m_profileDir->path()).fileName());
    }
    QStringList temp() const { return WineDriver::tempEnvironment(tempPath()); }
    QStringList leftInTemp() const
    {
        return QDir(tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    QList<QJsonObject> clientStarts() const
    {
        return readRecords(m_dir->filePath(QStringLiteral("client-starts")));
    }
    QString failureText(const QString &message) const
    {
        return message + QStringLiteral("\n\nЛог: ") + WineDriver::nativeStateDir() + QLatin1Char('\\')
                + QFileInfo(logPath()).fileName();
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QTemporaryDir> m_profileDir;
    QString m_profileUser;
    QMap<QString, QByteArray> m_before;
};

void tst_WindowsUpdate::init()
{
    QVERIFY(!qEnvironmentVariableIsEmpty("WINEPREFIX"));
    QVERIFY(!qEnvironmentVariableIsEmpty("DISPLAY"));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(tempPath()));
    // The prefix outlives a run of the test; its state directory is this run's alone.
    QVERIFY(!WineDriver::stateDir().isEmpty());
    QVERIFY(QDir(WineDriver::stateDir()).removeRecursively());
    // The prefix has the profile of the one account that made it, beside "Public".
    const QDir users(qEnvironmentVariable("WINEPREFIX") + QStringLiteral("/drive_c/users"));
    QStringList profiles = users.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    profiles.removeAll(QStringLiteral("Public"));
    QCOMPARE(profiles.size(), 1);
    m_profileUser = profiles.first();
    m_profileDir = std::make_unique<QTemporaryDir>(users.filePath(m_profileUser + "/handoff-XXXXXX"));
    QVERIFY(m_profileDir->isValid());

    QVERIFY(WineDriver::installProgram(WineDriver::fixture("fake_client.exe"), installPath(),
                                       QStringLiteral("Quorvanta.exe")));
    QVERIFY(WineDriver::installProgram(WineDriver::fixture("fake_tool.exe"), installPath(),
                                       QStringLiteral("maintenancetool.exe")));
    QVERIFY(writeSampleInstallation(installPath()));
    m_before = contents(installPath());
}

void tst_WindowsUpdate::cleanup()
{
    m_profileDir.reset();
    m_dir.reset();
}

void tst_WindowsUpdate::writeScenario(int exitCode)
{
    // Long enough for the test to see the window while the tool runs.
    QVERIFY(writeFile(m_dir->filePath("scenario.json"), sampleUpdateScenario(exitCode, 2000)));
}

QProcessEnvironment tst_WindowsUpdate::environment() const
{
    return WineDriver::standInEnvironment(*m_dir);
}

// The client installs the update: it starts the updater with the handoff file, answers "ready"
// with "continue" and exits.
void tst_WindowsUpdate::launchClient(QProcess &client, const QString &updater)
{
    QProcessEnvironment environment = this->environment();
    environment.insert("QUORVANTA_FAKE_CLIENT_UPDATER", WineDriver::nativePath(updater));
    environment.insert("QUORVANTA_FAKE_CLIENT_TOOL",
                       WineDriver::nativePath(installPath("maintenancetool.exe")));
    environment.insert("QUORVANTA_FAKE_CLIENT_REPOSITORY", Repository);
    environment.insert("QUORVANTA_FAKE_CLIENT_HANDOFF", profileHandoffPath());
    environment.insert("QUORVANTA_FAKE_CLIENT_EXPECTED_VERSION", "1.1.0");
    client.setProcessEnvironment(environment);
    client.setWorkingDirectory(installPath());
    WineDriver::start(client, installPath("Quorvanta.exe"), ClientArguments, temp());
    QVERIFY(client.waitForFinished(60000));
    QVERIFY2(client.exitCode() == 0, client.readAllStandardError().constData());
    QCOMPARE(readFile(handoffPath()), QByteArray("continue"));
}

void tst_WindowsUpdate::startUpdater(QProcess &updater, const QString &application,
                                     const QString &repository, const QString &handoffFile,
                                     const QString &preload)
{
    QStringList arguments = { "--maintenance-tool",
                              WineDriver::nativePath(installPath("maintenancetool.exe")),
                              "--repository", repository,
                              "--application", WineDriver::nativePath(application),
                              "--working-directory", WineDriver::nativePath(installPath()),
                              "--expected-version", "1.1.0" };
    if (!handoffFile.isEmpty())
        arguments << "--handoff-file" << WineDriver::nativePath(handoffFile);
    QProcessEnvironment environment = this->environment();
    if (!preload.isEmpty())
        environment.insert(QStringLiteral("LD_PRELOAD"), preload);
    updater.setProcessEnvironment(environment);
    WineDriver::start(updater, WineDriver::updater(), arguments, temp());
    QVERIFY(updater.waitForStarted());
}

void tst_WindowsUpdate::successfulUpdate()
{
    writeScenario(0);
    QProcess client;
    launchClient(client, WineDriver::updater());

    const QString window = X11Driver::waitForWindow(X11Driver::WindowTitle, 30000);
    QVERIFY2(!window.isEmpty(), "no update window");
    QCOMPARE(X11Driver::windowSize(window), QSize(500, 150));

    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 2, 60000);
    // The lock is released, and the cache and backup directories are gone: the updater has ended.
    QTRY_COMPARE_WITH_TIMEOUT(leftBehind(), QStringList{ "installation log" }, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(X11Driver::windows(X11Driver::WindowTitle).isEmpty(), 10000);

    const QList<QJsonObject> starts = clientStarts();
    for (const QJsonObject &start : starts) {
        QCOMPARE(toStringList(start.value("arguments")), ClientArguments);
        QCOMPARE(start.value("workingDirectory").toString(), WineDriver::qtPath(installPath()));
    }
    QVERIFY(starts.at(0).value("pid") != starts.at(1).value("pid"));

    const QList<QJsonObject> runs = readRecords(m_dir->filePath("tool-runs"));
    QCOMPARE(runs.size(), 1);
    QCOMPARE(runs.first().value("workingDirectory").toString(), WineDriver::qtPath(installPath()));
    const QStringList arguments = toStringList(runs.first().value("arguments"));
    QCOMPARE(arguments.size(), 8);
    QVERIFY(arguments.at(1).startsWith(WineDriver::qtPath(tempPath()) + "/Quorvanta Updater-"));
    QCOMPARE(arguments.at(3), Repository);

    QMap<QString, QByteArray> expected = m_before;
    expected.remove("translations/русский.qm");
    expected.insert("lib/core.dat", "updated core");
    expected.insert("lib/new.dat", "new");
    expected.insert("components.xml", contents(installPath()).value("components.xml"));
    QCOMPARE(contents(installPath()), expected);
    QVERIFY(expected.value("components.xml").contains("<Version>1.1.0</Version>"));

    // The tool's output as it wrote it: a Windows console program ends its lines in CR LF.
    // Under Wine a flush is a call that cannot be watched reaching a disk: its log line shows it ran.
    QCOMPARE(withFlushTimesAsN(readFile(logPath())),
             "Repository: " + Repository.toUtf8()
                     + "\nInstallation backup created.\n"
                       "Fetching meta information from remote repositories...\r\n"
                       "Installing component com.trelvinox.murmurnet\r\n"
                       "Components updated successfully.\r\n"
                     + FlushedLine + exitedClientLog(starts.at(1).value("pid").toInteger()) + FlushedLine);
}

// A second copy of the client, started from elsewhere, never exits: the updater gives up after
// 30 s, names its process ID, and touches nothing.
void tst_WindowsUpdate::clientCopyStaysOpen()
{
    writeScenario(0);
    const QString otherDir = m_dir->filePath(QStringLiteral("другая копия"));
    QVERIFY(WineDriver::installProgram(WineDriver::fixture("fake_client.exe"), otherDir,
                                       QStringLiteral("Quorvanta.exe")));
    QProcess other;
    QProcessEnvironment environment = this->environment();
    environment.insert("QUORVANTA_FAKE_CLIENT_STAY_MS", "-1");
    other.setProcessEnvironment(environment);
    other.start("wine", { WineDriver::nativePath(otherDir + "/Quorvanta.exe") });
    QVERIFY(other.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 1, 60000);
    const QString pid = QString::number(clientStarts().first().value("pid").toInteger());

    QProcess client;
    launchClient(client, WineDriver::updater());
    QElapsedTimer sinceConfirmation;
    sinceConfirmation.start();

    const QString box = X11Driver::waitForWindow(X11Driver::ErrorTitle, 60000);
    QVERIFY2(!box.isEmpty(), "no error message box");
    QVERIFY2(sinceConfirmation.elapsed() >= 29000, qPrintable(QString::number(sinceConfirmation.elapsed())));
    const QString message = QStringLiteral("Quorvanta ещё запущен. Закройте все его окна, включая "
                                           "тестовую версию, и повторите обновление. Процессы: %1.")
                                    .arg(pid);
    QCOMPARE(WineDriver::messageBoxText(box), failureText(message));
    QCOMPARE(readFile(handoffPath()), "error\n" + failureText(message).toUtf8());
    QCOMPARE(readFile(logPath()),
             "Repository: " + Repository.toUtf8() + "\nUpdate not started: running client PIDs: "
                     + pid.toUtf8() + "\n\nUpdate error: " + message.toUtf8() + '\n');
    QVERIFY(!QFileInfo::exists(m_dir->filePath("tool-runs")));
    QCOMPARE(contents(installPath()), m_before);

    X11Driver::pressKey(box, "Return");
    QTRY_VERIFY_WITH_TIMEOUT(X11Driver::windows(X11Driver::ErrorTitle).isEmpty(), 10000);
    const QString window = X11Driver::waitForWindow(X11Driver::WindowTitle);
    QVERIFY(!window.isEmpty());
    X11Driver::pressKey(window, "Escape");
    QTRY_COMPARE_WITH_TIMEOUT(leftBehind(), QStringList{ "installation log" }, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(X11Driver::windows(X11Driver::WindowTitle).isEmpty(), 10000);
    // The launch and the copy that stayed: the client is not started again before the update.
    QCOMPARE(clientStarts().size(), 2);

    other.kill();
    other.waitForFinished();
}

// The maintenance tool fails half way: the installation is put back before the failure is shown,
// the message names the log in Windows spelling, and the client is started again.
void tst_WindowsUpdate::failedTool(const QString &updater)
{
    writeScenario(1);
    QProcess client;
    launchClient(client, updater);

    const QString box = X11Driver::waitForWindow(X11Driver::ErrorTitle, 60000);
    QVERIFY2(!box.isEmpty(), "no error message box");
    const QString text = WineDriver::messageBoxText(box);
    QVERIFY2(text.contains(QStringLiteral("Лог: C:\\users\\")), qPrintable(text));
    // In full: a failed restore adds its own text here.
    QVERIFY2(text == failureText(ToolFailed), qPrintable(text));
    QCOMPARE(readFile(handoffPath()), "error\n" + failureText(ToolFailed).toUtf8());
    // Exactly the old installation: the tool's addition went aside.
    QCOMPARE(contents(installPath()), m_before);
    QTest::qWait(300);
    QCOMPARE(clientStarts().size(), 1);

    X11Driver::pressKey(box, "Return");
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 2, 30000);
    const QJsonObject restart = clientStarts().last();
    QCOMPARE(toStringList(restart.value("arguments")), ClientArguments);
    QCOMPARE(restart.value("workingDirectory").toString(), WineDriver::qtPath(installPath()));

    // The failure stays on screen until the user closes the window.
    const QString window = X11Driver::waitForWindow(X11Driver::WindowTitle);
    QVERIFY(!window.isEmpty());
    X11Driver::pressKey(window, "Escape");
    QTRY_COMPARE_WITH_TIMEOUT(leftBehind(), QStringList{ "installation log" }, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(X11Driver::windows(X11Driver::WindowTitle).isEmpty(), 10000);
    const QByteArray log = withFlushTimesAsN(readFile(logPath()));
    QVERIFY2(endsWithBeforeRestart(log, "Components updated successfully.\r\n" + FlushedLine + "\nUpdate error: "
                                             + ToolFailed.toUtf8() + '\n'),
             log.constData());
}

// The new version's client exits with 1 as soon as it starts: its exit code, read through the
// process handle the updater kept, brings the old version back, and the old client is started.
void tst_WindowsUpdate::newClientExitsWithOne()
{
    QVERIFY(writeFile(m_dir->filePath("scenario.json"),
                      sampleUpdateScenario(0, 0, { QJsonObject{ { "write", "fake-client-start" },
                                                                { "content", "fail" } } })));
    QProcess client;
    launchClient(client, WineDriver::updater());

    const QString box = X11Driver::waitForWindow(X11Driver::ErrorTitle, 60000);
    QVERIFY2(!box.isEmpty(), "no error message box");
    const QString failure = QStringLiteral("Новая версия 1.1.0 не запустилась (код 1); восстановлена версия 1.0.0.");
    QCOMPARE(readFile(handoffPath()), "error\n" + failureText(failure).toUtf8());
    QCOMPARE(contents(installPath()), m_before);
    // The client that started the updater, then the new one.
    QCOMPARE(clientStarts().size(), 2);
    X11Driver::pressKey(box, "Return");
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 3, 30000);
    QCOMPARE(toStringList(clientStarts().last().value("arguments")), ClientArguments);
    const QByteArray log = readFile(logPath());
    QVERIFY2(log.contains("Client exited with code 1 before it confirmed its start.\n"), log.constData());

    const QString window = X11Driver::waitForWindow(X11Driver::WindowTitle);
    QVERIFY(!window.isEmpty());
    X11Driver::pressKey(window, "Escape");
    QTRY_COMPARE_WITH_TIMEOUT(leftBehind(), QStringList{ "installation log" }, 30000);
}

void tst_WindowsUpdate::failedToolUpdaterOutside()
{
    failedTool(WineDriver::updater());
}

// The updater ships in the installation, beside the client, and shares the Qt and MinGW DLLs with
// it: the rollback must put the installation back although the running updater has its own
// executable and DLLs loaded, and the client must be started again.
void tst_WindowsUpdate::failedToolUpdaterInside()
{
    QVERIFY(WineDriver::installProgram(WineDriver::updater(), installPath(),
                                       QStringLiteral("updater_helper.exe")));
    m_before = contents(installPath());
    failedTool(installPath("updater_helper.exe"));
}

// A second updater for the same installation, named by another spelling of the client's path,
// is refused while the first one runs and leaves the first one's log alone.
void tst_WindowsUpdate::lockHeldByAnotherUpdater()
{
    writeScenario(0);
    QProcess first;
    startUpdater(first, installPath("Quorvanta.exe"), Repository, handoffPath());
    QTRY_COMPARE_WITH_TIMEOUT(readFile(handoffPath()), QByteArray("ready"), 60000);

    const QString secondHandoff = m_dir->filePath("second handoff");
    QProcess second;
    startUpdater(second, installPath("QUORVANTA.EXE"), "https://second.example", secondHandoff);
    // The first updater shows nothing before its 15 s for the confirmation are up.
    const QString box = X11Driver::waitForWindow(X11Driver::ErrorTitle, 60000);
    QVERIFY2(!box.isEmpty(), "no error message box");
    QCOMPARE(readFile(logPath()), "Repository: " + Repository.toUtf8() + '\n');

    // The first updater goes on and completes, whatever the second one does meanwhile.
    QSaveFile answer(handoffPath());
    QVERIFY(answer.open(QIODevice::WriteOnly));
    answer.write("continue");
    QVERIFY(answer.commit());

    // The log is the first updater's: the refusal names none.
    const QString refused = QStringLiteral("Обновление этой установки уже выполняется.");
    QCOMPARE(WineDriver::messageBoxText(box), refused);
    QCOMPARE(readFile(secondHandoff), "error\n" + refused.toUtf8());
    X11Driver::pressKey(box, "Return");
    // The first updater's window refuses Escape until it has finished; the second one closes.
    for (const QString &window : X11Driver::windows(X11Driver::WindowTitle))
        X11Driver::pressKey(window, "Escape");
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitCode(), 0);

    QVERIFY(first.waitForFinished(60000));
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(readRecords(m_dir->filePath("tool-runs")).size(), 1);
    QCOMPARE(clientStarts().size(), 1);
    const QByteArray log = withFlushTimesAsN(readFile(logPath()));
    QVERIFY2(log.startsWith("Repository: " + Repository.toUtf8() + "\nInstallation backup created.\n")
                     && log.endsWith("Components updated successfully.\r\n" + FlushedLine
                                     + exitedClientLog(clientStarts().first().value("pid").toInteger())
                                     + FlushedLine),
             log.constData());
    QCOMPARE(leftBehind(), QStringList{ "installation log" });
}

// An updater killed while it holds the lock leaves the lock file behind; the next one takes it
// over and runs the update.
void tst_WindowsUpdate::staleLockTakenOver()
{
    writeScenario(0);
    QProcess first;
    startUpdater(first, installPath("Quorvanta.exe"), "https://first.example", handoffPath());
    QTRY_COMPARE_WITH_TIMEOUT(readFile(handoffPath()), QByteArray("ready"), 60000);
    const QStringList ids = WineDriver::runningProcesses("updater_helper.exe");
    QCOMPARE(ids.size(), 1);
    QByteArray output;
    QVERIFY2(WineDriver::run({ "taskkill", "/F", "/PID", ids.first() }, &output), output.constData());
    QVERIFY(first.waitForFinished(30000));
    const QStringList lockFilter = { "Quorvanta-update-*.lock" };
    QCOMPARE(QDir(WineDriver::stateDir()).entryList(lockFilter, QDir::Files | QDir::Hidden).size(), 1);

    QProcess second;
    startUpdater(second, installPath("Quorvanta.exe"), Repository);
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(readRecords(m_dir->filePath("tool-runs")).size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 1, 30000);
    QVERIFY(readFile(logPath()).startsWith("Repository: " + Repository.toUtf8() + '\n'));
    QCOMPARE(QDir(WineDriver::stateDir()).entryList(lockFilter, QDir::Files | QDir::Hidden), QStringList());
}

// The updater with a tool that works for a minute, once the tool has changed the installation.
// With deleteFirst the tool first deletes the old version, the client first, as the real tool
// does: all it installed, which leaves its own files (itself, the DLLs it runs with,
// components.xml) and the client's download cache; then it unpacks.
void tst_WindowsUpdate::startLongUpdate(QProcess &updater, bool deleteFirst)
{
    QJsonArray steps{ QJsonObject{ { "out", "Updating\n" } } };
    if (deleteFirst) {
        QStringList own = QDir(installPath()).entryList({ "*.dll" }, QDir::Files);
        own << "maintenancetool.exe" << "components.xml" << "Downloads";
        steps.append(QJsonObject{ { "deleteAll", true }, { "keep", QJsonArray::fromStringList(own) },
                                  { "first", QJsonArray{ "Quorvanta.exe" } } });
        steps.append(QJsonObject{ { "unpack", QJsonArray{ QJsonObject{ { "path", "lib/core.dat" },
                                                                      { "content", "updated core" } } } } });
    } else {
        steps.append(QJsonObject{ { "write", "lib/core.dat" }, { "content", "updated core" } });
    }
    steps.append(QJsonObject{ { "out", "changed lib/core.dat\n" } });
    steps.append(QJsonObject{ { "sleep", 60000 } });
    steps.append(QJsonObject{ { "version", "1.1.0" } });
    const QJsonObject run{ { "steps", steps }, { "exit", 0 } };
    QVERIFY(writeFile(m_dir->filePath("scenario.json"),
                      QJsonDocument(QJsonObject{ { "runs", QJsonArray{ run } } }).toJson()));
    startUpdater(updater, installPath("Quorvanta.exe"), Repository, handoffPath());
    QTRY_COMPARE_WITH_TIMEOUT(readFile(handoffPath()), QByteArray("ready"), 60000);
    QSaveFile answer(handoffPath());
    QVERIFY(answer.open(QIODevice::WriteOnly));
    answer.write("continue");
    QVERIFY(answer.commit());
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("changed lib/core.dat"), 60000);
    QCOMPARE(WineDriver::runningProcesses("maintenancetool.exe").size(), 1);
}

// The tool runs in a job object that closes with the updater: killed by taskkill /F, which no
// handler sees, once the tool has deleted the old version, the updater takes the tool with it;
// the login entry then puts the installation back.
void tst_WindowsUpdate::toolEndsWithUpdater()
{
    QProcess updater;
    startLongUpdate(updater, true);
    // Killed where the real tool leaves nothing that could start an updater: the client is gone.
    QVERIFY(!QFileInfo::exists(installPath("Quorvanta.exe")));
    const QStringList ids = WineDriver::runningProcesses("updater_helper.exe");
    QCOMPARE(ids.size(), 1);
    QByteArray output;
    QVERIFY2(WineDriver::run({ "taskkill", "/F", "/PID", ids.first() }, &output), output.constData());
    QVERIFY(updater.waitForFinished(30000));
    QTRY_VERIFY_WITH_TIMEOUT(WineDriver::runningProcesses("maintenancetool.exe").isEmpty(), 2000);
    // The journal stays for the next run, which puts the installation back...
    const QStringList journals = QDir(WineDriver::stateDir()).entryList({ "Quorvanta-update-*.journal" }, QDir::Files);
    QCOMPARE(journals.size(), 1);

    // ... and so does the next login: the shell runs the RunOnce command line, which starts the
    // updater's copy beside the journal with --recover. The prefix keeps the entries that earlier
    // runs of this entry left.
    const QString exported = m_dir->filePath(QStringLiteral("RunOnce.reg"));
    const auto ours = [&] {
        QMap<QString, QString> entries = WineDriver::runOnceValues(exported);
        entries.removeIf([&](const auto &entry) {
            return !entry.value().endsWith(QStringLiteral(" --recover ..\\") + journals.first());
        });
        return entries;
    };
    const QMap<QString, QString> entries = ours();
    QCOMPARE(entries.size(), 1);
    const QString prefix = QStringLiteral("Quorvanta updater recovery ");
    QVERIFY2(entries.firstKey().startsWith(prefix), qPrintable(entries.firstKey()));
    // The copy lies in a directory of its own beside the journal.
    QVERIFY2(entries.first().startsWith(u'"' + WineDriver::nativeStateDir() + u'\\'), qPrintable(entries.first()));
    QProcess login;
    login.setProcessEnvironment(environment());
    WineDriver::start(login, WineDriver::fixture("self_copy_probe.exe"),
                      { "autostart-run", entries.firstKey().mid(prefix.size()) }, temp());
    QVERIFY(login.waitForFinished(120000));
    QVERIFY2(login.exitCode() == 0, login.readAllStandardError().constData());
    QCOMPARE(contents(installPath()), m_before);
    // The restored installation was flushed before the journal went: under Wine, seen as a call.
    const QByteArray recoveryLog = readFile(logPath());
    const qsizetype flushed = recoveryLog.indexOf("Installation flushed to disk in ");
    QVERIFY2(flushed >= 0 && flushed < recoveryLog.indexOf("Recovery finished: "), recoveryLog.constData());
    QCOMPARE(readFile(handoffPath()),
             "error\n"
                     + failureText(QStringLiteral("Обновление было прервано; установка восстановлена.\n\n"
                                                  "Лог прерванного обновления с выводом программы установки "
                                                  "сохранён в %1.1.")
                                           .arg(WineDriver::nativeStateDir() + QLatin1Char('\\')
                                                + QFileInfo(logPath()).fileName()))
                               .toUtf8());
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 1, 30000);
    QCOMPARE(toStringList(clientStarts().first().value("arguments")), QStringList());
    QCOMPARE(ours(), (QMap<QString, QString>()));
    // The copy that ran cannot remove itself on Windows; the next update of the installation
    // does.
    const QString copy = QFileInfo(entries.first().section(u'"', 1, 1).replace(u'\\', u'/')).dir().dirName();
    QCOMPARE(leftBehind(), (QStringList{ "installation log", "interrupted run's log", copy }));
    writeScenario(0);
    QProcess next;
    startUpdater(next, installPath("Quorvanta.exe"), Repository);
    QVERIFY(next.waitForFinished(60000));
    QCOMPARE(next.exitCode(), 0);
    QVERIFY2(readFile(logPath()).contains("Removed what interrupted updates left: "), readFile(logPath()).constData());
    QCOMPARE(leftBehind(), (QStringList{ "installation log", "interrupted run's log" }));
}

// The session ends (wineboot --end-session sends WM_QUERYENDSESSION and WM_ENDSESSION): the tool is
// killed after 5 s, since a console program has no window to be asked through, the installation
// is put back and the client learns why, without a message box.
void tst_WindowsUpdate::sessionEnds()
{
    QProcess updater;
    startLongUpdate(updater);
    QProcess endSession;
    endSession.start("wine", { "wineboot", "--end-session" });
    QVERIFY(endSession.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(readFile(handoffPath()).startsWith("error\n"), 60000);
    const QString interrupted = QStringLiteral("Обновление прервано: программа обновления завершается.");
    QCOMPARE(readFile(handoffPath()), "error\n" + failureText(interrupted).toUtf8());
    QCOMPARE(contents(installPath()), m_before);
    QTRY_VERIFY_WITH_TIMEOUT(WineDriver::runningProcesses("updater_helper.exe").isEmpty(), 30000);
    QVERIFY(WineDriver::runningProcesses("maintenancetool.exe").isEmpty());
    QVERIFY(endSession.waitForFinished(60000));
    // It may have ended already, while the session did: waitForFinished() is false for that.
    QVERIFY(updater.state() == QProcess::NotRunning || updater.waitForFinished(30000));
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(clientStarts().size(), 0);
    QCOMPARE(leftBehind(), QStringList{ "installation log" });
}

// Windows refuses to replace a file that another program has open (the client polling it, a virus
// scanner). Such a reader holds the handoff file when the updater writes its error over "ready":
// the record comes once the reader lets go, not never.
void tst_WindowsUpdate::handoffReadWhileReplaced()
{
    // A directory of its own, so that the reader sees the updater's temporary file come.
    const QString handoff = m_dir->filePath(QStringLiteral("передача/handoff"));
    QVERIFY(QDir().mkpath(QFileInfo(handoff).path()));
    writeScenario(0);
    QProcess updater;
    startUpdater(updater, installPath("Quorvanta.exe"), Repository, handoff);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(handoff), QByteArray("ready"), 60000);

    QProcess reader;
    reader.setProcessEnvironment(environment());
    WineDriver::start(reader, WineDriver::fixture("handoff_reader.exe"),
                      { WineDriver::nativePath(handoff) }, temp());
    QVERIFY(reader.waitForReadyRead(60000));
    QVERIFY2(reader.readAllStandardOutput().startsWith("open"), reader.readAllStandardError().constData());

    // Nobody answers: after 15 s the updater gives up and writes the error record.
    const QString box = X11Driver::waitForWindow(X11Driver::ErrorTitle, 60000);
    QVERIFY2(!box.isEmpty(), "no error message box");
    QTRY_COMPARE_WITH_TIMEOUT(reader.state(), QProcess::NotRunning, 30000);
    QCOMPARE(reader.exitCode(), 0);
    const QString unconfirmed = QStringLiteral("Клиент не подтвердил начало обновления. Повторите попытку.");
    QCOMPARE(readFile(handoff), "error\n" + failureText(unconfirmed).toUtf8());
    QCOMPARE(WineDriver::messageBoxText(box), failureText(unconfirmed));
    X11Driver::pressKey(box, "Return");
    const QString window = X11Driver::waitForWindow(X11Driver::WindowTitle);
    QVERIFY(!window.isEmpty());
    X11Driver::pressKey(window, "Escape");
    QVERIFY(updater.waitForFinished(30000));
    QCOMPARE(updater.exitCode(), 0);
    QCOMPARE(readRecords(m_dir->filePath("tool-runs")).size(), 0);
    QCOMPARE(contents(installPath()), m_before);
}

// How far the status line in image differs from the window laid out with each of texts, measured
// by the status_difference fixture under Wine; a test failure when it could not measure.
QList<double> tst_WindowsUpdate::statusDifferences(const QImage &image, const QStringList &texts)
{
    const QString file = m_dir->filePath(QStringLiteral("window.png"));
    if (!image.save(file, "PNG")) {
        QTest::qFail("cannot save the screenshot", __FILE__, __LINE__);
        return {};
    }
    QProcess measure;
    measure.start(QStringLiteral("wine"),
                  QStringList{ WineDriver::nativePath(WineDriver::fixture("status_difference.exe")),
                               WineDriver::nativePath(file) }
                          + texts);
    if (!measure.waitForFinished(60000) || measure.exitStatus() != QProcess::NormalExit
        || measure.exitCode() != 0) {
        measure.kill();
        measure.waitForFinished();
        QTest::qFail(qPrintable("status_difference failed: "
                                + QString::fromLocal8Bit(measure.readAllStandardError())),
                     __FILE__, __LINE__);
        return {};
    }
    QList<double> differences;
    for (const QByteArray &line : measure.readAllStandardOutput().split('\n')) {
        bool ok = false;
        const double difference = line.trimmed().toDouble(&ok);
        if (ok)
            differences.append(difference);
    }
    return differences;
}

// A long backup in the real window: the window keeps being painted (two screenshots a second
// apart differ, since the bar moves), it has its size, and its status line names the backup.
void tst_WindowsUpdate::backupInView()
{
    // CopyFileExW ends in read() calls of the wine process on the Unix side, which the slow disk
    // delays as it does the Linux updater's: each slow-*.bin costs the same time on any machine,
    // one file after another, and 48 of them make a backup of 6 s. The stand-ins' DLLs in the
    // installation are copied in the first moment; after that each slow file moves the bar.
    QVERIFY(QFileInfo::exists(SLOW_DISK));
    QVERIFY(writeSlowFiles(installPath()));
    writeScenario(0);
    QProcess updater;
    startUpdater(updater, installPath("Quorvanta.exe"), Repository, handoffPath(), SLOW_DISK);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(handoffPath()), QByteArray("ready"), 60000);
    QSaveFile answer(handoffPath());
    QVERIFY(answer.open(QIODevice::WriteOnly));
    answer.write("continue");
    QVERIFY(answer.commit());
    const QString window = X11Driver::waitForWindow(X11Driver::WindowTitle, 30000);
    QVERIFY2(!window.isEmpty(), "no update window");

    const QStringList backupFilter = { "Quorvanta-update-backup-*" };
    QTRY_VERIFY_WITH_TIMEOUT(!QDir(WineDriver::stateDir()).entryList(backupFilter, QDir::Dirs).isEmpty(),
                             30000);
    const QImage first = X11Driver::windowImage(window);
    QTest::qWait(1000);
    const QImage second = X11Driver::windowImage(window);
    if (readFile(logPath()).contains("Installation backup created."))
        QFAIL("the backup ended before the second screenshot: was the slow disk not preloaded?");
    QVERIFY(!first.isNull() && !second.isNull());
    QCOMPARE(second.size(), QSize(500, 150));
    QVERIFY(first != second);

    // Laid out by the Windows build's Qt under Wine: the fonts there are not the suite's own.
    const QList<double> differences = statusDifferences(second, {
            QStringLiteral("Сохранение установленной версии перед обновлением..."),
            QStringLiteral("Ожидание закрытия Quorvanta..."),
            QStringLiteral("Выполняется обновление Quorvanta. Пожалуйста, подождите...") });
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(differences.size(), 3);
    const double shown = differences.at(0);
    for (const double instead : differences.mid(1))
        QVERIFY2(shown < instead, qPrintable(QStringLiteral("%1 against %2").arg(shown).arg(instead)));
    QVERIFY2(shown < 0.02, qPrintable(QString::number(shown)));

    QTRY_COMPARE_WITH_TIMEOUT(updater.state(), QProcess::NotRunning, 120000);
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 1, 30000);
}

QTEST_GUILESS_MAIN(tst_WindowsUpdate)
#include "tst_windows_update.moc"
