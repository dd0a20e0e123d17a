// The chain of stages without a window: UpdateRun driven in process against the stand-ins for the
// maintenance tool and the client, the test listening to its signals as the window does. The
// work on the disk runs on a worker thread while this thread's event loop keeps turning.
#include "update_run.h"
#include "update_test_support.h"
#include "update_tool_stage.h"

#include <QElapsedTimer>
#include <QLockFile>
#include <QSignalSpy>
#include <QTest>

using namespace TestSupport;

namespace {

// Drives whole update runs and checks the texts, progress, outcome and files they produce; the
// parser of the tool's output is also tested alone. A test writes its scenario, puts a
// ClientStandIn on the handoff path, makes the run and connects an Observer, all before start(),
// so that no early signal is missed. Waiting then turns the event loop, which delivers the
// signals, until an outcome or a message has been recorded. The texts here are compared literally
// with those the run reports.
const QString WaitingText = QStringLiteral("Ожидание закрытия Quorvanta...");
const QString BackupText = QStringLiteral("Сохранение установленной версии перед обновлением...");
const QString RunningText = QStringLiteral("Выполняется обновление Quorvanta. Пожалуйста, подождите...");
const QString RestoreText = QStringLiteral("Восстановление установленной версии...");
const QString FailedText = QStringLiteral("Не удалось установить обновление.");
const QString RootText = QStringLiteral("Не удалось выбрать каталог резервной копии вне установки.");
const QString InterruptedText =
        QStringLiteral("Обновление прервано: программа обновления завершается.");

// Makes an object with a single key for the "steps" list of a scenario: step("sleep", 100) gives
// {"sleep": 100}.
QJsonObject step(const char *key, const QJsonValue &value)
{
    return QJsonObject{ { QLatin1String(key), value } };
}

// What the run reports, as the window would show it.
struct Observer
{
    // The connections keep this observer's address, so it must not be copied or moved once it is
    // made.
    explicit Observer(UpdateRun *run)
    {
        QObject::connect(run, &UpdateRun::statusChanged,
                         [this](const QString &text) { statuses << text; });
        QObject::connect(run, &UpdateRun::detailChanged,
                         [this](const QString &text) { details << text; });
        QObject::connect(run, &UpdateRun::progressChanged, [this](int value, int maximum) {
            progress << qMakePair(value, maximum);
            // A maximum of 0 has no end to reach and is not counted. An end is booked to the
            // latest status: 100 of 100 while BackupText is shown adds one to full[BackupText], so
            // the status has to change before the new bar moves.
            if (maximum > 0 && value == maximum)
                ++full[statuses.isEmpty() ? QString() : statuses.last()];
        });
        QObject::connect(run, &UpdateRun::finished, [this](bool success) { outcomes << success; });
        // The direct connection runs the handler inside the emit, so the run does not get control
        // back until whileShown returns, just as with a modal message box.
        QObject::connect(
                run, &UpdateRun::messageRequested, run,
                [this](UpdateRun::Message, const QString &, const QString &text) {
                    messages << text;
                    if (whileShown)
                        whileShown();
                },
                Qt::DirectConnection);
    }

    QStringList statuses;
    QStringList details;
    QList<QPair<int, int>> progress;
    QMap<QString, int> full; // how often each stage's bar reached its end
    QList<bool> outcomes;
    QStringList messages;
    std::function<void()> whileShown; // what the user does while the message is up
};

} // namespace

class tst_UpdateStages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void toolStage_data();
    void toolStage();
    void detailFollowsTheTool();
    void rootInstallation();
    void eventLoopKeepsTurning();
    void endRequestDuringBackup();
    void successFreesTheLockAtOnce();
    void failureRemovesBackupWhileShown();

private:
    std::unique_ptr<UpdateRun> makeRun(const QString &installDir = QString());
    void writeScenario(const QJsonArray &runs);
    void writeFiles(int count);
    QString installPath(const QString &relative = QString()) const
    {
        return relative.isEmpty() ? m_dir->filePath("install") : m_dir->filePath("install/" + relative);
    }
    // The backup directories in the private state directory, where the run makes them.
    QStringList backups() const
    {
        return QDir(stateDirIn(m_dir->filePath("state")))
                .entryList({ "Quorvanta-update-backup-*" }, QDir::Dirs);
    }
    // What backups() says as the run shows status: a later check for none looks where they are.
    void backupsAt(UpdateRun *run, const QString &status, QStringList &seen)
    {
        connect(run, &UpdateRun::statusChanged, this, [this, status, &seen](const QString &text) {
            if (text == status)
                seen = backups();
        });
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_clientName;
    QByteArray m_oldTmpDir;
};

void tst_UpdateStages::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("Quorvanta Updater"));
    // Taken once, before the first init(), so that cleanup() puts back the value from outside the
    // tests.
    m_oldTmpDir = qgetenv("TMPDIR");
}

void tst_UpdateStages::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(useSandbox(*m_dir));
    m_clientName = uniqueClientName();
    QVERIFY(QDir().mkpath(installPath()));
    QVERIFY(QFile::copy(FAKE_CLIENT, installPath(m_clientName)));
    QVERIFY(writeFile(installPath("components.xml"), componentsXml("1.0.0")));
}

void tst_UpdateStages::cleanup()
{
    // Put back before the directory goes, so the variable is not left naming a path inside a
    // removed sandbox. If it was unset it comes back empty, for which Qt uses its default
    // directory.
    qputenv("TMPDIR", m_oldTmpDir);
    m_dir.reset();
}

std::unique_ptr<UpdateRun> tst_UpdateStages::makeRun(const QString &installDir)
{
    // The client's path stays in the sandbox whatever installDir is; with "/" it still lies inside
    // the installation.
    return std::make_unique<UpdateRun>(QStringLiteral(FAKE_TOOL), "r", installPath(m_clientName),
                                       installDir.isEmpty() ? installPath() : installDir,
                                       m_dir->filePath("handoff"), QStringList(), QString());
}

// A failed QVERIFY in a helper returns from the helper alone: the test is marked as failed, but
// its caller carries on.
void tst_UpdateStages::writeScenario(const QJsonArray &runs)
{
    QVERIFY(writeFile(m_dir->filePath("scenario.json"),
                      QJsonDocument(QJsonObject{ { "runs", runs } }).toJson()));
}

// An installation of count small files in directories of 500.
void tst_UpdateStages::writeFiles(int count)
{
    const QByteArray content(2000, 'x');
    for (int i = 0; i < count; ++i) {
        // Integer division picks the directory, and the first file of each 500 creates it: files 0
        // to 499 go to data/0 and file 500 opens data/1, so 20,000 files fill data/0 to data/39.
        const QString dir = installPath(QStringLiteral("data/%1").arg(i / 500));
        if (i % 500 == 0)
            QVERIFY(QDir().mkpath(dir));
        QFile file(QStringLiteral("%1/file-%2").arg(dir).arg(i));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
    }
}

void tst_UpdateStages::toolStage_data()
{
    // Each element is handed over in one feed() call, so a row decides where the reads split the
    // output.
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QString>("expected");

    const auto one = [](const QByteArray &data) { return QList<QByteArray>{ data }; };
    QTest::newRow("packages") << one("Downloading packages...\n") << "Загрузка пакетов...";
    QTest::newRow("archive")
            << one("Downloading archive \"1.1.0core.7z\" for component Quorvanta.\n")
            << "Загрузка: 1.1.0core.7z";
    QTest::newRow("removing") << one("Removing deselected components...\n")
                              << "Удаление старой версии...";
    QTest::newRow("unpacking") << one("Preparing to unpack components...\n") << "Распаковка...";
    QTest::newRow("installing") << one("Installing component com.trelvinox.murmurnet\n")
                                << "Установка компонента com.trelvinox.murmurnet...";
    QTest::newRow("with a timestamp and CRLF")
            << one("[2034] Installing component core\r\n") << "Установка компонента core...";
    QTest::newRow("the last stage counts")
            << one("Downloading packages...\nInstalling component a\nInstalling component b\n")
            << "Установка компонента b...";
    QTest::newRow("unknown lines leave it")
            << one("Downloading packages...\nFetching meta information...\nwarning: x\n")
            << "Загрузка пакетов...";
    QTest::newRow("nothing known") << one("Components updated successfully.\n") << "";
    QTest::newRow("split across reads")
            << QList<QByteArray>{ "Downloading arch", "ive \"big.7z\" for comp", "onent x.\n" }
            << "Загрузка: big.7z";
    QTest::newRow("a line without its end is not read yet")
            << QList<QByteArray>{ "Downloading packages...\nInstalling comp" } << "Загрузка пакетов...";
    // The first piece ends after one of the two bytes of the letter "к". Decoding each piece by
    // itself would spoil the letter, so the bytes have to be joined before they are decoded.
    QTest::newRow("split inside a UTF-8 character")
            << QList<QByteArray>{ "Installing component \xd0", "\xba\xd0\xbe\xd0\xbc\xd0\xbf\n" }
            << "Установка компонента комп...";
    // The length is given because the data holds a NUL, at which a plain literal would end. The
    // text has 12 bytes; the 13th is the literal's closing NUL, which then stands at the head of
    // the next line, before the stage.
    QTest::newRow("garbage bytes around a stage")
            << QList<QByteArray>{ QByteArray("\xff\xfe\x00\x01garbage\n", 13),
                                  "\x80\x81Removing deselected components...\n" }
            << "Удаление старой версии...";
    // The byte that is not valid UTF-8 becomes one replacement character, U+FFFD, and the rest of
    // the name is kept.
    QTest::newRow("garbage inside a name")
            << one("Installing component a\xffz\n") << QString::fromUtf8("Установка компонента a\xef\xbf\xbdz...");
    QTest::newRow("an archive without its closing quote")
            << one("Installing component a\nDownloading archive \"cut\n") << "Установка компонента a...";
    // The 5000 bytes have no line end, so the stage that follows still belongs to the same
    // overlong line and is passed over.
    QTest::newRow("a line too long to be a stage")
            << QList<QByteArray>{ "Downloading packages...\n", QByteArray(5000, 'y'),
                                  "Installing component late\n" }
            << "Загрузка пакетов...";
    // Here a line end comes first: it closes the overlong line, and the stage after it is read as
    // usual.
    QTest::newRow("after a long line the next one counts")
            << QList<QByteArray>{ QByteArray(5000, 'y'), "\nInstalling component next\n" }
            << "Установка компонента next...";
}

void tst_UpdateStages::toolStage()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QString, expected);
    UpdateToolStage stage;
    QString last;
    for (const QByteArray &piece : pieces) {
        // feed() may return true only when the text has changed. Comparing both text() and last
        // with the expected text at the end also catches the opposite case, a change that feed()
        // did not report.
        if (stage.feed(piece)) {
            QVERIFY(stage.text() != last);
            last = stage.text();
        }
    }
    QCOMPARE(stage.text(), expected);
    QCOMPARE(last, expected);
}

// The detail line shows the stages the tool prints, in their order, and goes with the outcome.
void tst_UpdateStages::detailFollowsTheTool()
{
    // The pauses let each output arrive in a read of its own. When several stages come in one read
    // only the last is reported, and the list of details below would be shorter.
    writeScenario({ QJsonObject{
            { "steps",
              QJsonArray{ step("out", "Fetching latest update information...\nDownloading packages...\n"),
                          step("sleep", 100),
                          step("out", "Downloading archive \"core.7z\" for component core.\n"),
                          step("sleep", 100),
                          step("out", "Installing component core\n") } },
            { "exit", 0 } } });
    ClientStandIn client(m_dir->filePath("handoff"));
    auto run = makeRun();
    Observer seen(run.get());
    run->start();
    QTRY_COMPARE_WITH_TIMEOUT(seen.outcomes, QList<bool>{ true }, 30000);
    // The unknown "Fetching" line adds no entry, and the empty text at the end is the line being
    // cleared.
    QCOMPARE(seen.details, (QStringList{ "Загрузка пакетов...", "Загрузка: core.7z",
                                         "Установка компонента core...", "" }));
    // Qt's progress bar shows a range of 0 to 0 as busy, without a percentage.
    QVERIFY(seen.progress.contains(qMakePair(0, 0)));
}

// An installation at the root of a file system has nowhere outside it for its backup: it is
// refused with that text, before the temporary directory is looked at and before anything is
// copied.
void tst_UpdateStages::rootInstallation()
{
    writeScenario({ QJsonObject{ { "steps", QJsonArray() }, { "exit", 0 } } });
    // The temporary directory is unusable too, whose text would otherwise come first.
    qputenv("TMPDIR", QFile::encodeName(m_dir->filePath("no-such-directory")));
    ClientStandIn client(m_dir->filePath("handoff"));
    auto run = makeRun(QStringLiteral("/"));
    Observer seen(run.get());
    run->start();
    QTRY_COMPARE_WITH_TIMEOUT(seen.outcomes, QList<bool>{ false }, 10000);
    QCOMPARE(seen.messages.size(), 1);
    QVERIFY2(seen.messages.first() == RootText, qPrintable(seen.messages.first()));
    QVERIFY(!seen.statuses.contains(WaitingText));
    QVERIFY(!seen.statuses.contains(BackupText));
    QVERIFY(run->m_backup.backupDirectory().isEmpty());
    // The refusal comes before the installation's lock is taken, so there is none to release.
    QVERIFY(!run->m_lock);
    // The client gets the same text as the user, after a first line that says "error".
    QCOMPARE(readFile(m_dir->filePath("handoff")), "error\n" + RootText.toUtf8());
    QVERIFY(!QFileInfo::exists(m_dir->filePath("tool-runs")));
}

// A backup and a restore of 20,000 files: a 10 ms timer on this thread never waits 100 ms, the
// bar of each reaches its end once, and the stages come in their order.
void tst_UpdateStages::eventLoopKeepsTurning()
{
    writeFiles(20000);
    // The tool overwrites one file and then fails, so the restore has a real change to undo; the
    // last check of this test looks at that file.
    writeScenario({ QJsonObject{
            { "steps", QJsonArray{ QJsonObject{ { "write", "data/0/file-0" }, { "content", "new" } } } },
            { "exit", 1 } } });
    ClientStandIn client(m_dir->filePath("handoff"));
    auto run = makeRun();
    Observer seen(run.get());

    QElapsedTimer clock;
    // -1 means that no tick has come yet, so the time before the first one is not taken for a gap.
    qint64 last = -1;
    qint64 longest = 0;
    QTimer ticks;
    ticks.setInterval(10);
    // Measures the gap between two ticks: ticks at 130 and 260 ms give 130, which is over the
    // limit.
    connect(&ticks, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        // Until the outcome; the waits for the client are timers, no stall.
        if (last >= 0 && seen.outcomes.isEmpty())
            longest = qMax(longest, now - last);
        last = now;
    });
    clock.start();
    ticks.start();
    run->start();
    QTRY_COMPARE_WITH_TIMEOUT(seen.outcomes, QList<bool>{ false }, 120000);

    QVERIFY2(longest < 100, qPrintable(QStringLiteral("the event loop stood still for %1 ms").arg(longest)));
    // The whole list is compared, so a stage reported twice fails as well as one missing or out of
    // order.
    QCOMPARE(seen.statuses, (QStringList{ WaitingText, BackupText, RunningText, RestoreText, FailedText }));
    QCOMPARE(seen.full.value(BackupText), 1);
    QCOMPARE(seen.full.value(RestoreText), 1);
    // Between its start and its end, each bar moves in steps of its own, and only forward.
    int steps = 0;
    // Only neighbours that both have the maximum 100 are compared; a pair with another maximum,
    // such as 0 of 0, separates the backup's bar from the restore's. The values 0, 25, 50, 100
    // count as two steps, since neither the start nor the end is counted.
    for (qsizetype i = 1; i < seen.progress.size(); ++i) {
        const auto &before = seen.progress.at(i - 1);
        const auto &now = seen.progress.at(i);
        if (now.second == 100 && before.second == 100) {
            QVERIFY(now.first > before.first);
            if (now.first < 100)
                ++steps;
        }
    }
    QVERIFY2(steps >= 4, qPrintable(QString::number(steps)));
    QCOMPARE(readFile(installPath("data/0/file-0")), QByteArray(2000, 'x'));
}

// An end request while the backup is copying is handled once the copy is done: the run ends with
// the interruption, nothing changed, and the event loop ends with 0.
void tst_UpdateStages::endRequestDuringBackup()
{
    writeFiles(5000);
    writeScenario({ QJsonObject{ { "steps", QJsonArray() }, { "exit", 0 } } });
    const QMap<QString, FileState> before = snapshot(installPath());
    ClientStandIn client(m_dir->filePath("handoff"));
    auto run = makeRun();
    Observer seen(run.get());
    connect(run.get(), &UpdateRun::statusChanged, [&](const QString &text) {
        if (text == BackupText)
            QTimer::singleShot(0, run.get(), [&] { run->terminate(); });
    });
    QStringList restoredFrom;
    backupsAt(run.get(), RestoreText, restoredFrom);
    run->start();
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
    guard.start(60000);
    QCOMPARE(QCoreApplication::exec(), 0);

    QVERIFY(run->onWorker() || run->isReported());
    QCOMPARE(seen.outcomes, QList<bool>{ false });
    QVERIFY(seen.messages.isEmpty());
    QVERIFY(readFile(m_dir->filePath("handoff")).startsWith("error\n" + InterruptedText.toUtf8()));
    QVERIFY(!QFileInfo::exists(m_dir->filePath("tool-runs")));
    QCOMPARE(snapshot(installPath()), before);
    QCOMPARE(restoredFrom.size(), 1);
    run.reset();
    QVERIFY(backups().isEmpty());
}

// After a success the installation's lock is free as the outcome is reported: a later updater
// does not wait for the backup's removal.
void tst_UpdateStages::successFreesTheLockAtOnce()
{
    writeFiles(2000);
    writeScenario({ QJsonObject{ { "steps", QJsonArray() }, { "exit", 0 } } });
    ClientStandIn client(m_dir->filePath("handoff"));
    auto run = makeRun();
    Observer seen(run.get());
    QString lockPath;
    bool lockFree = false;
    connect(run.get(), &UpdateRun::finished, [&](bool) {
        QLockFile other(lockPath);
        lockFree = other.tryLock(0);
    });
    connect(run.get(), &UpdateRun::statusChanged, [&](const QString &text) {
        if (text == WaitingText)
            lockPath = run->m_lock->fileName();
    });
    QStringList duringTool;
    backupsAt(run.get(), RunningText, duringTool);
    run->start();
    QTRY_COMPARE_WITH_TIMEOUT(seen.outcomes, QList<bool>{ true }, 30000);
    QVERIFY(lockFree);
    QCOMPARE(duringTool.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(backups().isEmpty(), 30000);
}

// After a failure the restored backup goes while the message waits for the user.
void tst_UpdateStages::failureRemovesBackupWhileShown()
{
    writeFiles(2000);
    writeScenario({ QJsonObject{ { "steps", QJsonArray() }, { "exit", 1 } } });
    ClientStandIn client(m_dir->filePath("handoff"));
    auto run = makeRun();
    Observer seen(run.get());
    bool goneWhileShown = false;
    seen.whileShown = [&] {
        QDeadlineTimer deadline(30000);
        while (!backups().isEmpty() && !deadline.hasExpired())
            QTest::qWait(10);
        goneWhileShown = backups().isEmpty();
    };
    QStringList duringTool;
    backupsAt(run.get(), RunningText, duringTool);
    run->start();
    QTRY_COMPARE_WITH_TIMEOUT(seen.messages.size(), 1, 30000);
    QCOMPARE(duringTool.size(), 1);
    QVERIFY(goneWhileShown);
    QCOMPARE(seen.outcomes, QList<bool>{ false });
}

QTEST_GUILESS_MAIN(tst_UpdateStages)
#include "tst_update_stages.moc"
