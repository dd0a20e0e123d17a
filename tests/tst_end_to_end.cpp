// The real updater binary in a real X server, started as the client starts it, against the
// stand-ins for the maintenance tool and the client. The test plays the client's side of the
// handoff and the user in front of the screen (xdotool).
#include "status_difference.h"
#include "update_test_support.h"
#include "x11_driver.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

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
    void descriptorLimitRounds();
    void backupDoesNotFit_data();
    void backupDoesNotFit();
    void diskFillsDuringBackup();
    void hungToolAborted_data();
    void hungToolAborted();
    void toolKilledMidWrite();
    void missingToolLogged();

private:
    // launcher: a program and its arguments that run the updater (prlimit, say).
    void startUpdater(QProcess &updater, const QStringList &launcher = QStringList());
    // Runs the updater, the test answering for the client, to a failure that the user dismisses.
    void runToDismissedFailure();
    void writeScenario(int exitCode, const QJsonArray &extraSteps = QJsonArray());
    void checkRolledBackAndReported() const;
    QString writeDeepTree() const;
    // Puts the state directory on a tmpfs of that size, for the rest of the test.
    void stateOnSmallDisk(const QString &size);
    void checkNoSpaceReported(qint64 minimumNeeded);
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
    QString m_mounted;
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
    qunsetenv("QUORVANTA_UPDATER_TEST_HANG_LIMIT_MS");
    if (!m_mounted.isEmpty())
        QProcess::execute("umount", { m_mounted });
    m_mounted.clear();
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

void tst_EndToEnd::runToDismissedFailure()
{
    ClientStandIn client(m_dir->filePath("handoff"));
    QProcess updater;
    updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    startUpdater(updater);
    X11Driver::finishFailedRun(updater);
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
    const QStringList left = leftInState();
    QVERIFY2(left == QStringList{ QFileInfo(logPath()).fileName() }, qPrintable(left.join(", ")));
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

    QCOMPARE(withFlushTimesAsN(readFile(logPath())),
             "Repository: " + Repository.toUtf8()
                     + "\nInstallation backup created.\n"
                       "Fetching meta information from remote repositories...\n"
                       "Installing component com.trelvinox.murmurnet\n"
                       "Components updated successfully.\n"
                     + FlushedLine
                     + "Client started (PID " + QByteArray::number(start.value("pid").toInteger())
                     + "); waiting for the proof that it starts.\n"
                       "Client confirmed its start.\n"
                     + FlushedLine);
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

    const QByteArray log = withFlushTimesAsN(readFile(logPath()));
    QVERIFY2(endsWithBeforeRestart(log, "Components updated successfully.\n" + FlushedLine
                                        + "\nUpdate error: Maintenance tool завершился с кодом 1.\n"),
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

// A tree 60 levels deep, three files on each level, below the installation; its deepest
// directory, relative, or empty on failure.
QString tst_EndToEnd::writeDeepTree() const
{
    QString deep = QStringLiteral("deep");
    for (int level = 0; level < 60; ++level) {
        deep += QStringLiteral("/level-%1").arg(level);
        for (int i = 0; i < 3; ++i) {
            if (!writeFile(installPath(deep + QStringLiteral("/file-%1.dat").arg(i)),
                           QByteArray::number(level * 3 + i)))
                return QString();
        }
    }
    return deep;
}

// 256 descriptors and a tree 60 levels deep, set from outside as a user's ulimit would: the run
// fails cleanly (the backup runs short, with its own text, and nothing was touched) or the failed
// update is rolled back completely; either way with a box, the error record and exit code 0.
void tst_EndToEnd::lowDescriptorLimit()
{
    const QString deep = writeDeepTree();
    QVERIFY(!deep.isEmpty());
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

// At 64 descriptors, the fewest a user's ulimit leaves a Qt program that can show a window, the
// failed update is rolled back and its box is painted and dismissed, round after round, with a
// busy process beside it: no round hangs in the box's first paint, none ends for want of a
// descriptor for a thread.
void tst_EndToEnd::descriptorLimitRounds()
{
    constexpr int Rounds = 20;
    QVERIFY(!writeDeepTree().isEmpty());
    m_before = snapshot(installPath());
    writeScenario(1);
    QProcess busy;
    busy.start("sh", { "-c", "while :; do :; done" });
    QVERIFY(busy.waitForStarted());
    const auto stopBusy = qScopeGuard([&busy] {
        busy.kill();
        busy.waitForFinished();
    });
    for (int round = 0; round < Rounds; ++round) {
        QFile::remove(m_dir->filePath("tool-runs"));
        QFile::remove(m_dir->filePath("client-starts"));
        ClientStandIn client(m_dir->filePath("handoff"));
        QProcess updater;
        updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        startUpdater(updater, { "prlimit", "--nofile=64", "--" });
        X11Driver::finishFailedRun(updater);
        if (QTest::currentTestFailed()) {
            qWarning("round %d of %d", round + 1, Rounds);
            if (updater.state() != QProcess::NotRunning) {
                updater.kill();
                updater.waitForFinished();
            }
            return;
        }
        QCOMPARE(snapshot(installPath()), m_before);
        const QByteArray record = readFile(m_dir->filePath("handoff"));
        QVERIFY2(record.startsWith("error\nMaintenance tool завершился с кодом 1.")
                         || record.startsWith("error\nНе хватает дескрипторов файлов"),
                 record.constData());
        // The client is started again after the box, and has exited before the next round.
        QTRY_COMPARE_WITH_TIMEOUT(readRecords(m_dir->filePath("client-starts")).size(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(processesRunning(installPath(m_clientName)).isEmpty(), 10000);
        // The backup went while the box was up, all of it.
        verifyOnlyLogLeft();
        if (QTest::currentTestFailed())
            return;
    }
}

// A state directory on a small file system of its own; only root may mount one (CI runs as root).
void tst_EndToEnd::stateOnSmallDisk(const QString &size)
{
    QVERIFY(QDir().mkpath(stateHome()));
    QCOMPARE(QProcess::execute("mount", { "-t", "tmpfs", "-o", "size=" + size + ",mode=0700", "tmpfs", stateHome() }), 0);
    m_mounted = stateHome();
}

// The run stopped before the tool, with the space text, and the installation is as it was.
void tst_EndToEnd::checkNoSpaceReported(qint64 minimumNeeded)
{
    QCOMPARE(snapshot(installPath()), m_before);
    QVERIFY(!QFileInfo::exists(m_dir->filePath("tool-runs")));
    const QString record = QString::fromUtf8(readFile(m_dir->filePath("handoff")));
    const QRegularExpression text(
            "^error\\nНедостаточно места для резервной копии в (.*): нужно ([0-9, \u00a0]+) (байты|кБ|МБ), "
            "свободно ([0-9, \u00a0]+) (байты|кБ|МБ)\\.\n\nЛог: (.*)$");
    const QRegularExpressionMatch match = text.match(record);
    QVERIFY2(match.hasMatch(), qPrintable(record));
    QCOMPARE(match.captured(1), stateDir());
    const auto bytes = [&match](int number) {
        const double scale = match.captured(number + 1) == "МБ" ? 1 << 20
                           : match.captured(number + 1) == "кБ" ? 1 << 10 : 1;
        QString figure = match.captured(number);
        figure.remove(QChar(0x00a0)).remove(' ').replace(',', '.');
        return qint64(figure.toDouble() * scale);
    };
    QVERIFY2(bytes(2) >= minimumNeeded, qPrintable(record));
    QVERIFY2(bytes(2) > bytes(4), qPrintable(record));
    QCOMPARE(match.captured(6), logPath());
    // Nothing of the backup is left to take the space.
    QCOMPARE(leftInState(), QStringList{ QFileInfo(logPath()).fileName() });
}

void tst_EndToEnd::backupDoesNotFit_data()
{
    QTest::addColumn<qint64>("spareKiB");
    QTest::newRow("larger than the space") << qint64(-1024);
    // The copies alone would fit, but would leave the journal and the log no room.
    QTest::newRow("fits only without the margin") << qint64(256);
}

// An installation that does not fit into the space of the state directory: the run stops before
// anything is made, and says how much is needed and how much is free.
void tst_EndToEnd::backupDoesNotFit()
{
    QFETCH(qint64, spareKiB);
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    QVERIFY(writeFile(installPath("lib/big.bin"), QByteArray(2 << 20, 'b')));
    m_before = snapshot(installPath());
    qint64 installed = 0;
    QDirIterator it(installPath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        installed += it.nextFileInfo().size();
    stateOnSmallDisk(QString::number(installed / 1024 + spareKiB) + "k");
    if (QTest::currentTestFailed())
        return;
    writeScenario(1);
    runToDismissedFailure();
    if (QTest::currentTestFailed())
        return;
    checkNoSpaceReported(2 << 20);
}

// The space is there when the backup begins, and another program takes it while the copy goes on
// (a slow disk keeps the copy going for 3 s): the full disk gets the same text, the incomplete
// backup goes, and the installation is as it was.
void tst_EndToEnd::diskFillsDuringBackup()
{
    QVERIFY(QFileInfo::exists(SLOW_DISK));
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    stateOnSmallDisk("20m");
    if (QTest::currentTestFailed())
        return;
    const QByteArray block(512 << 10, 's');
    for (int i = 0; i < 24; ++i)
        QVERIFY(writeFile(installPath(QStringLiteral("data/slow-%1.bin").arg(i)), block));
    m_before = snapshot(installPath());
    writeScenario(0);
    ClientStandIn client(m_dir->filePath("handoff"));
    QProcess updater;
    updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    startUpdater(updater, { "env", QStringLiteral("LD_PRELOAD=%1").arg(SLOW_DISK) });
    QTRY_VERIFY_WITH_TIMEOUT(!QDir(stateDir()).entryList({ "Quorvanta-update-backup-*" }, QDir::Dirs).isEmpty(),
                             30000);
    QFile filler(stateHome() + "/filler");
    QVERIFY(filler.open(QIODevice::WriteOnly));
    const QByteArray chunk(64 << 10, 'f');
    while (filler.write(chunk) == chunk.size() && filler.flush()) { }
    filler.close();
    QVERIFY2(!readFile(logPath()).contains("Installation backup created."), "the backup ended before the disk was full");
    X11Driver::finishFailedRun(updater);
    if (QTest::currentTestFailed())
        return;
    QFile::remove(stateHome() + "/filler");
    checkNoSpaceReported(24 * block.size());
}

void tst_EndToEnd::hungToolAborted_data()
{
    QTest::addColumn<QJsonArray>("busy");
    // When the busy steps show their last sign of work, from the tool's start.
    QTest::addColumn<int>("busyMs");
    QTest::newRow("silent at once") << QJsonArray() << 0;
    QJsonArray writes;
    for (int i = 0; i < 6; ++i) {
        writes.append(QJsonObject{ { "write", QStringLiteral("lib/parts/part-%1.dat").arg(i) }, { "content", "part" } });
        writes.append(QJsonObject{ { "sleep", 700 } });
    }
    QTest::newRow("installation changes silently") << writes << 3500;
    QTest::newRow("download moves silently")
            << QJsonArray{ QJsonObject{ { "download", "core.7z" }, { "chunks", 6 }, { "sleepMs", 700 } } }
            << 3500;
}

// A tool that prints nothing, changes nothing in the installation and downloads nothing for the
// limit (shortened to 2 s here) gets the window's "Прервать"; pressed, it ends the tool, and the
// run fails as usual: the installation is exactly the old one, the client is told, and started
// again. While the tool changes the installation or its download moves, the button waits.
void tst_EndToEnd::hungToolAborted()
{
    QFETCH(QJsonArray, busy);
    QFETCH(int, busyMs);
    constexpr int LimitMs = 2000;
    qputenv("QUORVANTA_UPDATER_TEST_HANG_LIMIT_MS", QByteArray::number(LimitMs));
    QJsonArray steps{ QJsonObject{ { "out", "Fetching meta information from remote repositories...\n" } } };
    for (const QJsonValue &step : busy)
        steps.append(step);
    steps.append(QJsonObject{ { "sleep", 600000 } });
    const QJsonObject run{ { "steps", steps }, { "exit", 0 } };
    QVERIFY(writeFile(m_dir->filePath("scenario.json"),
                      QJsonDocument(QJsonObject{ { "runs", QJsonArray{ run } } }).toJson()));
    ClientStandIn client(m_dir->filePath("handoff"));
    QProcess updater;
    updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const auto stop = qScopeGuard([&updater] {
        updater.kill();
        updater.waitForFinished();
    });
    startUpdater(updater);
    const QString window = X11Driver::waitForWindow(X11Driver::WindowTitle);
    QVERIFY(!window.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_dir->filePath("tool-runs")), 30000);
    QElapsedTimer sinceTool;
    sinceTool.start();
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("has shown no sign of work"), busyMs + 30000);
    // Less a little for the test's own view of the tool's start, which comes late.
    QVERIFY2(sinceTool.elapsed() >= busyMs + LimitMs - 250, qPrintable(QString::number(sinceTool.elapsed())));
    // The button is painted; the only widget that takes the focus, so Tab reaches it.
    QTest::qWait(500);
    const QImage shown = X11Driver::windowImage(window);
    QVERIFY(!shown.isNull());
    if (!qEnvironmentVariableIsEmpty("QUORVANTA_TEST_SCREENSHOTS"))
        shown.save(qEnvironmentVariable("QUORVANTA_TEST_SCREENSHOTS") + "/hung-" + QTest::currentDataTag() + ".png");
    X11Driver::pressKey(window, "Tab");
    X11Driver::pressKey(window, "space");
    const QString box = X11Driver::waitForWindow(X11Driver::ErrorTitle, 30000);
    QVERIFY2(!box.isEmpty(), "no error message box");
    QCOMPARE(snapshot(installPath()), m_before);
    QCOMPARE(readFile(m_dir->filePath("handoff")),
             "error\nОбновление прервано пользователем.\n\nЛог: " + logPath().toUtf8());
    X11Driver::finishFailedRun(updater);
    QTRY_COMPARE_WITH_TIMEOUT(readRecords(m_dir->filePath("client-starts")).size(), 1, 10000);
    verifyOnlyLogLeft();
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
    runToDismissedFailure();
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
