// The real updater binary in a real X server, started as the client starts it, against the
// stand-ins for the maintenance tool and the client. The test plays the client's side of the
// handoff and the user in front of the screen (xdotool).
#include "status_difference.h"
#include "update_test_support.h"
#include "x11_driver.h"

#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace TestSupport;

namespace {
const QString Repository = QStringLiteral("https://updates.example/quorvanta/канал стабильный");
const QStringList ClientArguments = { "--open", "файл с пробелами.txt", "--minimized" };
}

class tst_EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void successfulUpdate();
    void failedUpdate();
    void failedUpdateWithLinksOut();
    void backupInView();
    void lowDescriptorLimit();
    void toolKilledMidWrite();
    void missingToolLogged();

private:
    // launcher: a program and its arguments that run the updater (prlimit, say).
    void startUpdater(QProcess &updater, const QStringList &launcher = QStringList());
    void writeScenario(int exitCode, const QJsonArray &extraSteps = QJsonArray());
    void checkRolledBackAndReported() const;
    QString installPath(const QString &relative = QString()) const
    {
        const QString root = m_dir->filePath("Программы/Quorvanta клиент");
        return relative.isEmpty() ? root : root + '/' + relative;
    }
    QString tempPath() const { return m_dir->filePath("временные файлы"); }
    QStringList leftInTemp() const
    {
        return QDir(tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    // The base the updater is given as XDG_STATE_HOME, its state directory and the log there.
    QString stateHome() const { return m_dir->filePath("состояние"); }
    QString stateDir() const { return stateDirIn(stateHome()); }
    QString logPath() const { return installationLogIn(stateDir()); }
    QStringList leftInState() const
    {
        return QDir(stateDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    // Nothing is left in the temporary directory, and only the log in the state directory.
    void verifyOnlyLogLeft() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_clientName;
    QString m_tool;
    QMap<QString, FileState> m_before;
};

void tst_EndToEnd::init()
{
    m_tool = FAKE_TOOL;
    QVERIFY(!qEnvironmentVariableIsEmpty("DISPLAY"));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(tempPath()));
    QVERIFY(makePrivateDir(m_dir->filePath("runtime")));

    m_clientName = uniqueClientName();
    QVERIFY(QDir().mkpath(installPath()));
    QVERIFY(QFile::copy(FAKE_CLIENT, installPath(m_clientName)));
    QVERIFY(writeSampleInstallation(installPath()));
    m_before = snapshot(installPath());
}

void tst_EndToEnd::cleanup()
{
    m_dir.reset();
}

void tst_EndToEnd::writeScenario(int exitCode, const QJsonArray &extraSteps)
{
    QVERIFY(writeFile(m_dir->filePath("scenario.json"), sampleUpdateScenario(exitCode, 300, extraSteps)));
}

void tst_EndToEnd::startUpdater(QProcess &updater, const QStringList &launcher)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", tempPath());
    environment.insert("XDG_STATE_HOME", stateHome());
    environment.insert("XDG_RUNTIME_DIR", m_dir->filePath("runtime"));
    environment.insert("QUORVANTA_FAKE_TOOL_SCENARIO", m_dir->filePath("scenario.json"));
    environment.insert("QUORVANTA_FAKE_TOOL_RECORD", m_dir->filePath("tool-runs"));
    environment.insert("QUORVANTA_FAKE_CLIENT_RECORD", m_dir->filePath("client-starts"));
    // The restarted client proves its start.
    environment.insert("QUORVANTA_FAKE_CLIENT_START", "confirm");
    environment.insert("QUORVANTA_FAKE_CLIENT_START_HANDOFF", m_dir->filePath("handoff"));
    environment.remove("QUORVANTA_FAKE_CLIENT_UPDATER");
    environment.remove("QT_QPA_PLATFORM");
    updater.setProcessEnvironment(environment);

    QStringList arguments = { "--maintenance-tool", m_tool, "--repository", Repository,
                              "--application", installPath(m_clientName), "--working-directory",
                              installPath(), "--handoff-file", m_dir->filePath("handoff"),
                              "--expected-version", "1.1.0" };
    for (const QString &argument : ClientArguments)
        arguments << "--application-argument" << argument;
    if (launcher.isEmpty())
        updater.start(UPDATER_BINARY, arguments);
    else
        updater.start(launcher.first(), launcher.mid(1) + QStringList{ UPDATER_BINARY } + arguments);
    QVERIFY(updater.waitForStarted());
}

// After the failed tool: the installation is exactly the old one, the tool's addition gone aside,
// and the client has been told the failure and where the log is.
void tst_EndToEnd::checkRolledBackAndReported() const
{
    QCOMPARE(snapshot(installPath()), m_before);
    QCOMPARE(readFile(m_dir->filePath("handoff")),
             "error\nMaintenance tool завершился с кодом 1.\n\nЛог: " + logPath().toUtf8());
    QVERIFY(!logPath().isEmpty());
}

void tst_EndToEnd::verifyOnlyLogLeft() const
{
    QCOMPARE(leftInTemp(), QStringList());
    QVERIFY(!logPath().isEmpty());
    QCOMPARE(leftInState(), QStringList{ QFileInfo(logPath()).fileName() });
}

void tst_EndToEnd::successfulUpdate()
{
    writeScenario(0);
    ClientStandIn client(m_dir->filePath("handoff"));
    QProcess updater;
    startUpdater(updater);

    // The window is up while the update runs.
    const QString window = X11Driver::waitForWindow(X11Driver::WindowTitle);
    QVERIFY(!window.isEmpty());
    QCOMPARE(X11Driver::windowSize(window), QSize(500, 150));

    QTRY_COMPARE_WITH_TIMEOUT(updater.state(), QProcess::NotRunning, 30000);
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), 0);

    QTRY_COMPARE_WITH_TIMEOUT(readRecords(m_dir->filePath("client-starts")).size(), 1, 10000);
    const QJsonObject start = readRecords(m_dir->filePath("client-starts")).first();
    QCOMPARE(toStringList(start.value("arguments")), ClientArguments);
    QCOMPARE(start.value("workingDirectory").toString(), installPath());
    QCOMPARE(readFile(m_dir->filePath("handoff")), QByteArray("started"));
    QCOMPARE(readFile(installPath("lib/core.dat")), QByteArray("updated core"));

    const QList<QJsonObject> runs = readRecords(m_dir->filePath("tool-runs"));
    QCOMPARE(runs.size(), 1);
    QCOMPARE(runs.first().value("workingDirectory").toString(), installPath());
    const QStringList arguments = toStringList(runs.first().value("arguments"));
    QCOMPARE(arguments.size(), 8);
    QVERIFY(arguments.at(1).startsWith(tempPath() + "/Quorvanta Updater-"));
    QCOMPARE(arguments.at(3), Repository);

    QCOMPARE(readFile(logPath()),
             "Repository: " + Repository.toUtf8()
                     + "\nInstallation backup created.\n"
                       "Fetching meta information from remote repositories...\n"
                       "Installing component com.trelvinox.murmurnet\n"
                       "Components updated successfully.\n"
                       "Client started (PID " + QByteArray::number(start.value("pid").toInteger())
                     + "); waiting for the proof that it starts.\n"
                       "Client confirmed its start.\n");
    // The lock is released, and the cache and backup directories are gone.
    verifyOnlyLogLeft();
}

void tst_EndToEnd::failedUpdate()
{
    writeScenario(1);
    ClientStandIn client(m_dir->filePath("handoff"));
    QProcess updater;
    startUpdater(updater);

    const QString box = X11Driver::waitForWindow(X11Driver::ErrorTitle, 30000);
    QVERIFY2(!box.isEmpty(), "no error message box");
    // The installation is back before the failure is reported, and the client waits for the user.
    checkRolledBackAndReported();
    if (QTest::currentTestFailed())
        return;
    // The box is up, so a start before it would have happened already: such a client still
    // runs or has recorded itself.
    QVERIFY(processesRunning(installPath(m_clientName)).isEmpty());
    QVERIFY(readRecords(m_dir->filePath("client-starts")).isEmpty());

    X11Driver::pressKey(box, "Return");
    QTRY_VERIFY_WITH_TIMEOUT(X11Driver::windows(X11Driver::ErrorTitle).isEmpty(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(readRecords(m_dir->filePath("client-starts")).size(), 1, 10000);
    QCOMPARE(toStringList(readRecords(m_dir->filePath("client-starts")).first().value("arguments")),
             ClientArguments);

    // The failure stays on screen until the user closes the window.
    QCOMPARE(updater.state(), QProcess::Running);
    const QString window = X11Driver::waitForWindow(X11Driver::WindowTitle);
    QVERIFY(!window.isEmpty());
    X11Driver::pressKey(window, "Escape");
    QTRY_COMPARE_WITH_TIMEOUT(updater.state(), QProcess::NotRunning, 10000);
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), 0);

    const QByteArray log = readFile(logPath());
    QVERIFY2(endsWithBeforeRestart(log, "Components updated successfully.\n"
                                        "\nUpdate error: Maintenance tool завершился с кодом 1.\n"),
             log.constData());
    verifyOnlyLogLeft();
}

void tst_EndToEnd::failedUpdateWithLinksOut()
{
    // The failing tool leaves a file and a directory replaced by links to a user's files outside
    // the installation. Putting the installation back must not write through them.
    const QString document = m_dir->filePath("Документы пользователя/отчёт.txt");
    QVERIFY(writeFile(document, "the user's report"));
    QVERIFY(writeFile(m_dir->filePath("Документы пользователя/папка/notes.txt"), "notes"));
    const QMap<QString, FileState> outside = snapshot(m_dir->filePath("Документы пользователя"));
    writeScenario(1, { QJsonObject{ { "link", "lib/core.dat" }, { "target", document } },
                       QJsonObject{ { "link", "translations" },
                                    { "target", m_dir->filePath("Документы пользователя/папка") } } });
    ClientStandIn client(m_dir->filePath("handoff"));
    QProcess updater;
    startUpdater(updater);

    const QString box = X11Driver::waitForWindow(X11Driver::ErrorTitle, 30000);
    QVERIFY2(!box.isEmpty(), "no error message box");
    QCOMPARE(snapshot(m_dir->filePath("Документы пользователя")), outside);
    QVERIFY(!QFileInfo(installPath("lib/core.dat")).isSymLink());
    QVERIFY(!QFileInfo(installPath("translations")).isSymLink());
    checkRolledBackAndReported();
    if (QTest::currentTestFailed())
        return;

    X11Driver::pressKey(box, "Return");
    QTRY_COMPARE_WITH_TIMEOUT(readRecords(m_dir->filePath("client-starts")).size(), 1, 10000);
    const QString window = X11Driver::waitForWindow(X11Driver::WindowTitle);
    QVERIFY(!window.isEmpty());
    X11Driver::pressKey(window, "Escape");
    QTRY_COMPARE_WITH_TIMEOUT(updater.state(), QProcess::NotRunning, 10000);
    QCOMPARE(updater.exitCode(), 0);
    // The links went with the backup directory, and nothing behind them.
    verifyOnlyLogLeft();
    QCOMPARE(snapshot(m_dir->filePath("Документы пользователя")), outside);
}

// A long backup in the real window: the window keeps being painted (two screenshots a second
// apart differ, since the bar moves), it has its title, and its status line names the backup.
void tst_EndToEnd::backupInView()
{
    // On the slow disk each slow-*.bin costs the same time on any machine, one file after another:
    // 48 of them make a backup of 6 s, and as they hold nearly all the bytes the bar moves evenly.
    QVERIFY(QFileInfo::exists(SLOW_DISK));
    QVERIFY(writeSlowFiles(installPath()));
    writeScenario(0);
    ClientStandIn client(m_dir->filePath("handoff"));
    QProcess updater;
    updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    startUpdater(updater, { "env", QStringLiteral("LD_PRELOAD=%1").arg(SLOW_DISK) });
    const QString window = X11Driver::waitForWindow(X11Driver::WindowTitle);
    QVERIFY(!window.isEmpty());

    QTRY_VERIFY_WITH_TIMEOUT(!QDir(stateDir()).entryList({ "Quorvanta-update-backup-*" }, QDir::Dirs).isEmpty(),
                             30000);
    const QString log = logPath();
    const QImage first = X11Driver::windowImage(window);
    QTest::qWait(1000);
    const QImage second = X11Driver::windowImage(window);
    if (readFile(log).contains("Installation backup created."))
        QFAIL("the backup ended before the second screenshot: was the slow disk not preloaded?");
    QVERIFY(!first.isNull() && !second.isNull());
    QCOMPARE(second.size(), QSize(500, 150));
    QVERIFY(first != second);

    const QString backup = QStringLiteral("Сохранение установленной версии перед обновлением...");
    const double shown = statusDifference(second, backup);
    for (const QString &other : { QStringLiteral("Ожидание закрытия Quorvanta..."),
                                  QStringLiteral("Выполняется обновление Quorvanta. Пожалуйста, подождите...") }) {
        const double instead = statusDifference(second, other);
        QVERIFY2(shown < instead, qPrintable(QStringLiteral("%1 against %2").arg(shown).arg(instead)));
    }
    QVERIFY2(shown < 0.02, qPrintable(QString::number(shown)));

    QTRY_COMPARE_WITH_TIMEOUT(updater.state(), QProcess::NotRunning, 120000);
    QCOMPARE(updater.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(readRecords(m_dir->filePath("client-starts")).size(), 1, 10000);
}

// 256 descriptors and a tree 60 levels deep, set from outside as a user's ulimit would: the run
// fails cleanly (the backup runs short, with its own text, and nothing was touched) or the failed
// update is rolled back completely; either way with a box, the error record and exit code 0.
void tst_EndToEnd::lowDescriptorLimit()
{
    QString deep = QStringLiteral("deep");
    for (int level = 0; level < 60; ++level) {
        deep += QStringLiteral("/level-%1").arg(level);
        for (int i = 0; i < 3; ++i)
            QVERIFY(writeFile(installPath(deep + QStringLiteral("/file-%1.dat").arg(i)), QByteArray::number(level * 3 + i)));
    }
    const auto directories = [this] {
        QStringList found;
        QDirIterator it(installPath(), QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            found << QDir(installPath()).relativeFilePath(it.next());
        found.sort();
        return found;
    };
    m_before = snapshot(installPath());
    const QStringList directoriesBefore = directories();
    writeScenario(1, { QJsonObject{ { "write", deep + "/file-0.dat" }, { "content", "changed" } },
                       QJsonObject{ { "write", deep + "/added/more/new.dat" }, { "content", "new" } } });
    ClientStandIn client(m_dir->filePath("handoff"));
    QProcess updater;
    updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    startUpdater(updater, { "prlimit", "--nofile=256", "--" });
    X11Driver::finishFailedRun(updater);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(snapshot(installPath()), m_before);
    QCOMPARE(directories(), directoriesBefore);
    const QByteArray record = readFile(m_dir->filePath("handoff"));
    const QByteArray logLine = "\n\nЛог: " + logPath().toUtf8();
    if (QFileInfo::exists(m_dir->filePath("tool-runs"))) {
        qInfo("the backup passed; the failed update was rolled back");
        QCOMPARE(record, "error\nMaintenance tool завершился с кодом 1." + logLine);
    } else {
        qInfo("the backup ran short of descriptors");
        QVERIFY2(record.startsWith("error\nНе хватает дескрипторов файлов") && record.endsWith(logLine),
                 record.constData());
    }
}

// The tool is killed while it writes a file of a new directory in place, as an archive is unpacked:
// the half-written file and the new directories go aside, and the installation is exactly the old.
void tst_EndToEnd::toolKilledMidWrite()
{
    QStringList directoriesBefore;
    QDirIterator it(installPath(), QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        directoriesBefore << it.next();
    directoriesBefore.sort();
    const QJsonObject run{
        { "steps", QJsonArray{ QJsonObject{ { "write", "plugins/voice.so" }, { "content", "voice" } },
                               QJsonObject{ { "unpack", QJsonArray{ QJsonObject{ { "path", "media/codecs/video.so" },
                                                                                 { "content", QString(100000, u'v') } } } },
                                            { "midFileMs", 120000 } } } },
        { "exit", 0 },
    };
    QVERIFY(writeFile(m_dir->filePath("scenario.json"),
                      QJsonDocument(QJsonObject{ { "runs", QJsonArray{ run } } }).toJson()));
    ClientStandIn client(m_dir->filePath("handoff"));
    QProcess updater;
    startUpdater(updater);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(installPath("media/codecs/video.so")).size() > 0, 30000);
    QVERIFY(QFileInfo(installPath("media/codecs/video.so")).size() < 100000);
    const QList<QJsonObject> runs = readRecords(m_dir->filePath("tool-runs"));
    QCOMPARE(runs.size(), 1);
    QCOMPARE(::kill(pid_t(runs.first().value("pid").toInteger()), SIGKILL), 0);
    const QString box = X11Driver::waitForWindow(X11Driver::ErrorTitle, 60000);
    QVERIFY2(!box.isEmpty(), "no error message box");
    QCOMPARE(snapshot(installPath()), m_before);
    QStringList directoriesAfter;
    QDirIterator after(installPath(), QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (after.hasNext())
        directoriesAfter << after.next();
    directoriesAfter.sort();
    QCOMPARE(directoriesAfter, directoriesBefore);
    QCOMPARE(readFile(m_dir->filePath("handoff")),
             "error\nMaintenance tool аварийно завершился (сигнал 9).\n\nЛог: "
                     + logPath().toUtf8());
    X11Driver::finishFailedRun(updater);
}

// A failure found before anything is changed (the maintenance tool is missing) names a log that
// exists and ends with the error, and the client is told the same.
void tst_EndToEnd::missingToolLogged()
{
    m_tool = installPath("maintenancetool-gone");
    ClientStandIn client(m_dir->filePath("handoff"));
    QProcess updater;
    updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    startUpdater(updater);
    X11Driver::finishFailedRun(updater);
    if (QTest::currentTestFailed())
        return;
    const QByteArray missing = QStringLiteral("Не найдены файлы клиента или программы обновления.").toUtf8();
    const QString log = logPath();
    QVERIFY2(!log.isEmpty(), "no log of the installation");
    QVERIFY2(endsWithBeforeRestart(readFile(log), "\nUpdate error: " + missing + "\n"), readFile(log).constData());
    QCOMPARE(readFile(m_dir->filePath("handoff")), "error\n" + missing + "\n\nЛог: " + log.toUtf8());
    QCOMPARE(snapshot(installPath()), m_before);
    QCOMPARE(readRecords(m_dir->filePath("client-starts")).size(), 0);
}

QTEST_MAIN(tst_EndToEnd)
#include "tst_end_to_end.moc"
