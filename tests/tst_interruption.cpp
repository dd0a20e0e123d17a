// The real updater binary in a real X server, interrupted: asked to end (SIGTERM, SIGINT, SIGHUP)
// in each stage, killed at random moments and started again, with a maintenance tool that asks a
// question or ignores SIGTERM, and beside the leftovers of other updaters. The tool stand-in
// records its process ID and whether another run of it was at work at the same time.
//
// The kill table prints its seed and the moments of its kills; QUORVANTA_KILL_SEED=<seed> replays
// one round, with the stage of the entry it is given to.
#include "update_identity.h"
#include "desktop_entry.h"
#include "update_test_support.h"
#include "x11_driver.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLockFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

const QString Repository = QStringLiteral("https://updates.example/quorvanta");
const QString InterruptedText = QStringLiteral("Обновление прервано: программа обновления завершается.");
const QString ToolFailedText = QStringLiteral("Maintenance tool завершился с кодом 1.");
const QString RecoveredText = QStringLiteral("Обновление было прервано; установка восстановлена.");
// The files the tool rewrites; the tree has more that it leaves alone.
constexpr int ChangedFiles = 400;
constexpr int TreeFiles = 1500;
// How long an updater waits for the tool of an interrupted update before it kills it.
constexpr int InterruptedToolLimitMs = 30000;

// waitForFinished() is false for a process that the event loop has already seen end.
bool ended(QProcess &process, int timeoutMs)
{
    return process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
}

// What a tool that was ended may have left beside a file it was writing (QSaveFile's temporary
// file), where no restore ran: a restore puts back every entry it recorded, exactly, and moves
// everything else aside.
bool mayBeAdded(const QString &path, bool restored)
{
    static const QRegularExpression unfinished(QStringLiteral("^data/file-\\d+\\.dat\\.\\w{6}$"));
    return !restored && unfinished.match(path).hasMatch();
}

QString treeDifferences(const QMap<QString, QByteArray> &expected, const QMap<QString, QByteArray> &actual,
                        bool restored = false)
{
    QStringList lines;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!actual.contains(it.key()))
            lines << "missing: " + it.key();
        else if (actual.value(it.key()) != it.value())
            lines << "differs: " + it.key();
    }
    for (auto it = actual.cbegin(); it != actual.cend(); ++it) {
        if (!expected.contains(it.key()) && !mayBeAdded(it.key(), restored))
            lines << "unexpected: " + it.key();
    }
    if (lines.size() > 10)
        lines = lines.mid(0, 10) << QStringLiteral("... %1 in all").arg(lines.size());
    return lines.join(QLatin1Char('\n'));
}

QJsonObject step(const char *key, const QJsonValue &value)
{
    return QJsonObject{ { QLatin1String(key), value } };
}

// What every full update does: rewrites the first ChangedFiles files (or count), removes a
// directory, adds a file and installs 1.1.0; sleepMs paces the rewrites.
QJsonArray updateSteps(int sleepMs, int count = ChangedFiles)
{
    return QJsonArray{
        step("out", "Updating\n"),
        QJsonObject{ { "writeMany", "data/file-%1.dat" }, { "count", count },
                     { "content", "new content" }, { "sleepMs", sleepMs } },
        step("delete", "docs"),
        QJsonObject{ { "write", "lib/added.dat" }, { "content", "added" } },
        step("version", "1.1.0"),
        step("out", "Components updated successfully.\n"),
    };
}

QJsonObject run(const QJsonArray &steps, int exitCode)
{
    return QJsonObject{ { "steps", steps }, { "exit", exitCode } };
}

enum class Stage { Backup, Tool, Restore, DeleteWindow };

} // namespace

class tst_Interruption : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void endRequested_data();
    void endRequested();
    void noOrphanAfterKill_data();
    void noOrphanAfterKill();
    void toolReadsInput();
    void untrustedJournal();
    void recoveryRestoreFails();
    void otherUpdatersLeftAlone();
    void rebootDuringTool();
    void journalNotRemovable_data();
    void journalNotRemovable();
    void leftoverSweptAfterClientExit();
    void killsLeaveNothing_data();
    void killsLeaveNothing();
    void noexecStateRecoveredAtNextStart();
    void interruptedToolOutlivesUpdater_data();
    void interruptedToolOutlivesUpdater();
    void killInDeleteWindow_data();
    void killInDeleteWindow();
    void recoveryKeepsUserChanges_data();
    void recoveryKeepsUserChanges();
    void recoveryKeepsNothingOfTheTool();
    void killDuringBackup_data();
    void killDuringBackup();
    void killDuringTool_data();
    void killDuringTool();
    void killDuringRestore_data();
    void killDuringRestore();
    void killAndReturn_data();
    void killAndReturn();
    void handoffDiskFull();
    void recoveryKilledAtRecords_data();
    void recoveryKilledAtRecords();
    void loginRecoveryWaitsForOwnClient_data();
    void loginRecoveryWaitsForOwnClient();
    void loginRecoveryDuringUpdate();
    void clientHandsOverToRecovery_data();
    void clientHandsOverToRecovery();
    void recoveryContinuesKeptFolder();

private:
    void killTable(Stage stage);
    void killRound(Stage stage, quint32 seed);
    void killTry(Stage stage, bool secondSucceeds, int delayMs, qint64 &killedAt, bool &landed, bool &early);
    void resetRound();
    // A run whose tool changes files (by default a file at a time), killed once the log shows
    // marker; its tool is gone afterwards.
    void killRunDuringTool(const QJsonArray &steps = QJsonArray(),
                           const QByteArray &marker = "changed data/file-3.dat");
    QJsonArray deleteFirstSteps() const;
    // The command of the one login entry that the killed run left.
    QStringList loginCommand();
    // Runs the command as the session does at login; true when it ended with 0 and no box.
    bool runAtLogin(const QStringList &command);
    // A normal start that the client confirms, whose own tool fails after the recovery; the user
    // dismisses the failure.
    void recoverAtNextStart();
    void writeTree(const QString &root);
    void writeScenario(const QJsonArray &runs);
    QProcessEnvironment environment() const;
    QStringList arguments(const QString &installDir, bool handoff) const;
    void startUpdater(QProcess &updater, bool handoff = false, const QString &installDir = QString());
    bool waitFor(const std::function<bool()> &condition, int timeoutMs);
    QList<QJsonObject> toolRuns() const { return readRecords(m_dir->filePath("tool-runs")); }
    qint64 lastToolPid() const
    {
        const QList<QJsonObject> runs = toolRuns();
        return runs.isEmpty() ? 0 : runs.last().value("pid").toInteger();
    }
    QString installPath(const QString &relative = QString()) const
    {
        return relative.isEmpty() ? m_dir->filePath("install") : m_dir->filePath("install/" + relative);
    }
    QString tempPath() const { return m_dir->filePath("tmp"); }
    // The updater's private state directory, below the XDG_STATE_HOME it is given.
    QString stateDir() const { return stateDirIn(m_dir->filePath("state")); }
    // The files of an installation in the state directory, named by its identity.
    QString stateFile(const QString &installDir, const QString &suffix) const
    {
        QString error;
        const QString key = UpdateIdentity::key(installDir, error);
        return key.isEmpty() ? QString() : QDir(stateDir()).filePath("Quorvanta-update-" + key + suffix);
    }
    QString logPath(const QString &installDir = QString()) const
    {
        return stateFile(installDir.isEmpty() ? installPath() : installDir, ".log");
    }
    QString journalPath() const { return stateFile(installPath(), ".journal"); }
    QStringList leftInTemp() const
    {
        QStringList left = QDir(tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        left.removeAll(QStringLiteral("runtime"));
        return left;
    }
    QString autostartPath() const { return m_dir->filePath("config/autostart"); }
    QStringList leftInState() const
    {
        return QDir(stateDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    // What updaters of any installation keep while they work: caches in the temporary
    // directory, backups in the state directory, each with its lock; full paths.
    QStringList ownEntries() const
    {
        const QRegularExpression pattern("^Quorvanta(-update-backup| Updater)-");
        QStringList entries;
        for (const QString &name : leftInTemp().filter(pattern))
            entries << QDir(tempPath()).filePath(name);
        for (const QString &name : leftInState().filter(pattern))
            entries << QDir(stateDir()).filePath(name);
        return entries;
    }
    // Only this installation's log is left, and after a recovery the interrupted run's beside it.
    void verifyOnlyLogLeft() const
    {
        QCOMPARE(leftInTemp(), QStringList());
        QStringList logs{ QFileInfo(logPath()).fileName() };
        if (QFileInfo::exists(logPath() + ".1"))
            logs << QFileInfo(logPath()).fileName() + ".1";
        QCOMPARE(leftInState(), logs);
    }
    QString handoffPath() const
    {
        return m_handoffDir.isEmpty() ? m_dir->filePath("handoff") : m_handoffDir + "/handoff";
    }
    QByteArray failureRecord(const QString &message) const
    {
        return "error\n" + message.toUtf8() + "\n\nЛог: " + logPath().toUtf8();
    }
    // A recovery's record names the interrupted run's log too, kept beside the installation's.
    QString withInterruptedLog(const QString &message, const QString &installDir = QString()) const
    {
        return message + "\n\nЛог прерванного обновления с выводом программы установки сохранён в "
                + logPath(installDir) + ".1.";
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QStringList m_clientArguments;
    QString m_handoffDir; // the directory of the handoff file, when not the test's own
    QString m_clientName;
    QMap<QString, QByteArray> m_old;
    QMap<QString, QByteArray> m_new;
    // How the clients that the updaters start begin (the stand-in's start mode).
    QString m_clientStart;
    QList<qint64> m_started;
};

void tst_Interruption::initTestCase()
{
    QVERIFY(!qEnvironmentVariableIsEmpty("DISPLAY"));
}

void tst_Interruption::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(tempPath()));
    QVERIFY(makePrivateDir(m_dir->filePath("tmp/runtime")));
    m_clientStart = "confirm";
    m_clientName = uniqueClientName();
    writeTree(installPath());
    m_old = tree(installPath());

    // The new installation: what a full update makes of the old one, by the tool itself.
    const QString reference = m_dir->filePath("reference");
    writeTree(reference);
    writeScenario({ run(updateSteps(0), 0) });
    QProcess tool;
    QProcessEnvironment environment = this->environment();
    environment.remove("QUORVANTA_FAKE_TOOL_RECORD");
    tool.setProcessEnvironment(environment);
    tool.setWorkingDirectory(reference);
    tool.start(FAKE_TOOL, {});
    QVERIFY(tool.waitForFinished(30000));
    QCOMPARE(tool.exitCode(), 0);
    m_new = tree(reference);
    QVERIFY(m_new != m_old);
    QDir(reference).removeRecursively();
}

void tst_Interruption::cleanup()
{
    m_clientArguments.clear();
    m_handoffDir.clear();
    const QByteArray marker = "QUORVANTA_FAKE_TOOL_SCENARIO=" + m_dir->filePath("scenario.json").toUtf8();
    for (qint64 pid : std::as_const(m_started))
        killLeftover(pid, marker);
    m_started.clear();
    for (const QJsonObject &record : toolRuns())
        killLeftover(record.value("pid").toInteger(), marker);
    for (const QJsonObject &start : readRecords(m_dir->filePath("client-starts")))
        killLeftover(start.value("pid").toInteger(), marker);
    m_dir.reset();
}

// An installation with many files to copy and restore, an executable, a read-only file, an empty
// directory, links and the package record.
void tst_Interruption::writeTree(const QString &root)
{
    QVERIFY(QDir().mkpath(root + "/empty"));
    QVERIFY(QFile::copy(FAKE_CLIENT, root + '/' + m_clientName));
    for (int i = 0; i < TreeFiles; ++i) {
        QVERIFY(writeFile(root + QStringLiteral("/data/file-%1.dat").arg(i),
                          QByteArray(2048 + i, char('a' + i % 26))));
    }
    QVERIFY(writeFile(root + "/lib/core.dat", QByteArray(4 * 1024 * 1024, 'c')));
    QVERIFY(writeFile(root + "/docs/guide.txt", "guide"));
    QVERIFY(writeFile(root + "/docs/русский.txt", "руководство"));
    QVERIFY(writeFile(root + "/lib/readonly.dat", "read only"));
    QVERIFY(QFile::setPermissions(root + "/lib/readonly.dat", QFileDevice::ReadOwner | QFileDevice::ReadGroup));
    QVERIFY(QFile::link("core.dat", root + "/lib/core-link.dat"));
    QVERIFY(QFile::link("lib", root + "/lib-link"));
    QVERIFY(writeFile(root + "/components.xml", componentsXml("1.0.0")));
}

void tst_Interruption::writeScenario(const QJsonArray &runs)
{
    QVERIFY(writeFile(m_dir->filePath("scenario.json"),
                      QJsonDocument(QJsonObject{ { "runs", runs } }).toJson()));
}

QProcessEnvironment tst_Interruption::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", tempPath());
    environment.insert("XDG_STATE_HOME", m_dir->filePath("state"));
    environment.insert("XDG_RUNTIME_DIR", m_dir->filePath("tmp/runtime"));
    environment.insert("QUORVANTA_FAKE_TOOL_SCENARIO", m_dir->filePath("scenario.json"));
    environment.insert("QUORVANTA_FAKE_TOOL_RECORD", m_dir->filePath("tool-runs"));
    environment.insert("QUORVANTA_FAKE_CLIENT_RECORD", m_dir->filePath("client-starts"));
    environment.insert("XDG_CONFIG_HOME", m_dir->filePath("config"));
    environment.insert("QUORVANTA_FAKE_CLIENT_START", m_clientStart);
    environment.insert("QUORVANTA_FAKE_CLIENT_START_HANDOFF", handoffPath());
    environment.remove("QUORVANTA_FAKE_CLIENT_UPDATER");
    environment.remove("QT_QPA_PLATFORM");
    return environment;
}

QStringList tst_Interruption::arguments(const QString &installDir, bool handoff) const
{
    QStringList arguments = { "--maintenance-tool", FAKE_TOOL, "--repository", Repository,
                              "--application", installDir + '/' + m_clientName,
                              "--working-directory", installDir, "--expected-version", "1.1.0",
                              "--application-argument", "--restarted" };
    for (const QString &argument : m_clientArguments)
        arguments << "--application-argument" << argument;
    if (handoff)
        arguments << "--handoff-file" << handoffPath();
    return arguments;
}

void tst_Interruption::startUpdater(QProcess &updater, bool handoff, const QString &installDir)
{
    updater.setProcessEnvironment(environment());
    // What the updater says on standard error (Qt's own fatal errors) shows in the test output.
    updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    updater.start(UPDATER_BINARY, arguments(installDir.isEmpty() ? installPath() : installDir, handoff));
    QVERIFY(updater.waitForStarted());
    m_started << updater.processId();
}

bool tst_Interruption::waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(2);
    }
    return true;
}

void tst_Interruption::endRequested_data()
{
    QTest::addColumn<QString>("stage");
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("count");

    QTest::newRow("confirmation wait, SIGTERM") << "confirmation" << SIGTERM << 1;
    QTest::newRow("exit wait, SIGHUP") << "exit wait" << SIGHUP << 1;
    QTest::newRow("backup, SIGTERM") << "backup" << SIGTERM << 1;
    QTest::newRow("tool running, SIGTERM") << "tool" << SIGTERM << 1;
    QTest::newRow("tool running, SIGINT twice") << "tool" << SIGINT << 2;
    QTest::newRow("tool ignores SIGTERM") << "stubborn tool" << SIGTERM << 1;
    QTest::newRow("failure message on screen") << "failure box" << SIGTERM << 1;
    // The new version is in place and its client runs: the update stands.
    QTest::newRow("client's start checked, SIGTERM") << "start check" << SIGTERM << 1;
}

// Every request to end ends the run with exit code 0 and no message: the tool is ended, the
// installation is the old one again unless the update had already succeeded, the client learns
// why, and nothing but the log is left.
void tst_Interruption::endRequested()
{
    QFETCH(QString, stage);
    QFETCH(int, signal);
    QFETCH(int, count);

    QJsonArray steps = updateSteps(10);
    // Past its steps it waits well beyond the 5 s kill limit, so that only the kill ends it.
    if (stage == "stubborn tool") {
        steps.prepend(step("ignoreTerm", true));
        steps.append(step("sleep", 30000));
    }
    writeScenario({ run(steps, stage == "failure box" ? 1 : 0) });
    QProcess copy;
    if (stage == "exit wait") {
        QProcessEnvironment environment = this->environment();
        environment.insert("QUORVANTA_FAKE_CLIENT_STAY_MS", "-1");
        environment.remove("QUORVANTA_FAKE_CLIENT_RECORD");
        copy.setProcessEnvironment(environment);
        copy.start(installPath(m_clientName), {});
        QVERIFY(copy.waitForStarted());
    }
    // A client that stays up without confirming keeps the updater waiting for 30 s.
    if (stage == "start check")
        m_clientStart = "stay";
    m_old = tree(installPath());

    QProcess updater;
    startUpdater(updater, true);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(handoffPath()), QByteArray("ready"), 20000);
    if (stage != "confirmation")
        QVERIFY(writeFile(handoffPath(), "continue"));

    bool updated = false;
    QByteArray record = failureRecord(InterruptedText);
    if (stage == "exit wait") {
        QVERIFY(waitFor([&] { return readFile(handoffPath()) == "continue"; }, 1000));
        QTest::qWait(600);
    } else if (stage == "backup") {
        QVERIFY(waitFor([&] {
            return !QDir(stateDir()).entryList({ "Quorvanta-update-backup-*" }, QDir::Dirs).isEmpty();
        }, 20000));
    } else if (stage == "tool" || stage == "stubborn tool") {
        QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("changed data/file-3.dat"), 30000);
    } else if (stage == "failure box") {
        QVERIFY(!X11Driver::waitForWindow(X11Driver::ErrorTitle, 60000).isEmpty());
        record = failureRecord(ToolFailedText);
    } else if (stage == "start check") {
        QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("waiting for the proof that it starts.\n"), 60000);
        // The window makes way for the client's.
        QTRY_VERIFY_WITH_TIMEOUT(X11Driver::windows(X11Driver::WindowTitle).isEmpty(), 10000);
        updated = true;
        record = "starting";
    }
    const qint64 tool = lastToolPid();

    QElapsedTimer sinceSignal;
    sinceSignal.start();
    for (int i = 0; i < count; ++i) {
        QCOMPARE(::kill(pid_t(updater.processId()), signal), 0);
        QTest::qWait(100);
    }
    // Nobody dismisses anything: a message box would keep the updater running.
    QTRY_COMPARE_WITH_TIMEOUT(updater.state(), QProcess::NotRunning, 30000);
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), 0);
    // The tool that ignores the request is killed after 5 s.
    if (stage == "stubborn tool")
        QVERIFY2(sinceSignal.elapsed() >= 4900, qPrintable(QString::number(sinceSignal.elapsed())));

    QCOMPARE(readFile(handoffPath()), record);
    const QByteArray log = readFile(logPath());
    if (record.startsWith("error\n"))
        QVERIFY2(log.endsWith("\nUpdate error: " + record.mid(6, record.indexOf("\n\nЛог: ") - 6) + '\n'), log.constData());
    if (updated)
        QVERIFY2(withFlushTimesAsN(log).endsWith("The client had not confirmed its start; the update is kept.\n"
                                                 + FlushedLine),
                 log.constData());
    QVERIFY(tool == 0 || processGone(tool));
    QMap<QString, QByteArray> expected = updated ? m_new : m_old;
    expected.insert(m_clientName, m_old.value(m_clientName));
    const QString differences = treeDifferences(expected, tree(installPath()), !updated);
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    // The client started for the new version runs on after the updater.
    const QList<QJsonObject> starts = readRecords(m_dir->filePath("client-starts"));
    QCOMPARE(starts.size(), updated ? 1 : 0);
    if (updated)
        QVERIFY(!processGone(starts.first().value("pid").toInteger()));
    verifyOnlyLogLeft();
    for (const QJsonObject &run : toolRuns())
        QVERIFY(!run.value("overlap").toBool());
    if (copy.state() != QProcess::NotRunning) {
        copy.kill();
        copy.waitForFinished();
    }
}

void tst_Interruption::noOrphanAfterKill_data()
{
    QTest::addColumn<bool>("ignoreTerm");
    QTest::newRow("tool") << false;
    QTest::newRow("tool that ignores SIGTERM") << true;
}

// The tool dies with the updater, however the updater ends, and even when it ignores SIGTERM;
// the journal then tells the next run.
void tst_Interruption::noOrphanAfterKill()
{
    QFETCH(bool, ignoreTerm);
    // The tool sleeps when the updater dies: a write to the updater's end of its output would
    // kill it with SIGPIPE, whatever the updater had done to tie it to itself.
    QJsonArray steps = updateSteps(0, 4);
    steps.insert(2, step("sleep", 120000));
    if (ignoreTerm)
        steps.prepend(step("ignoreTerm", true));
    writeScenario({ run(steps, 0) });
    QProcess updater;
    startUpdater(updater);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("changed data/file-3.dat"), 30000);
    const qint64 tool = lastToolPid();
    QVERIFY(tool > 0 && !processGone(tool));
    QElapsedTimer sinceKill;
    updater.kill();
    sinceKill.start();
    QVERIFY(waitFor([&] { return processGone(tool); }, 1000));
    qInfo("the tool was gone %lld ms after the updater was killed", sinceKill.elapsed());
    QTRY_COMPARE_WITH_TIMEOUT(updater.state(), QProcess::NotRunning, 5000);
    QCOMPARE(QDir(stateDir()).entryList({ "Quorvanta-update-*.journal" }, QDir::Files).size(), 1);
}

// A tool that asks a question gets the end of its input at once and fails, instead of waiting
// for an answer in a window that cannot be closed.
void tst_Interruption::toolReadsInput()
{
    QJsonArray steps = updateSteps(0);
    steps.insert(2, step("ask", "Do you want to continue? [y/n] "));
    writeScenario({ run(steps, 0) });
    QProcess updater;
    startUpdater(updater, true);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(handoffPath()), QByteArray("ready"), 20000);
    QVERIFY(writeFile(handoffPath(), "continue"));
    // Timed from the question, not from the updater's start: the backup before it takes what the
    // machine gives it.
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("Do you want to continue? [y/n] "), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("no answer: end of input\n"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(handoffPath()).startsWith("error\n"), 60000);
    QCOMPARE(readFile(handoffPath()), failureRecord(ToolFailedText));
    QVERIFY(readFile(logPath()).contains("Do you want to continue? [y/n] fake_tool: no answer: end of input\n"));
    const QString differences = treeDifferences(m_old, tree(installPath()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    X11Driver::finishFailedRun(updater);
}

// A journal that is not whole, or that names another installation, is no reason to restore or
// delete anything: the run stops, says where the record is, and leaves it.
void tst_Interruption::untrustedJournal()
{
    writeScenario({ run(updateSteps(0), 0) });
    QVERIFY(makePrivateDir(stateDir()));
    const QString journal = journalPath();
    const QJsonObject other{
        { "format", "Quorvanta-update-journal" }, { "version", 1 },
        { "installation", m_dir->filePath("another installation") },
        { "backup", QDir(stateDir()).filePath("Quorvanta-update-backup-AbCdEf") },
        { "stage", "tool running" },
        { "owner", QJsonObject{ { "pid", 999999 }, { "started", "1" } } },
        { "tool", QJsonObject{ { "pid", 0 }, { "started", "0" } } },
    };
    const QByteArray content = QJsonDocument(other).toJson();
    QVERIFY(writeFile(journal, content));
    QVERIFY(QFile::setPermissions(journal, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QVERIFY(QDir().mkpath(QDir(stateDir()).filePath("Quorvanta-update-backup-AbCdEf/files")));

    QProcess updater;
    startUpdater(updater, true);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(handoffPath()).startsWith("error\n"), 20000);
    const QString message = QStringLiteral(
            "Запись о прерванном обновлении %1 повреждена или относится к другой установке. "
            "Установка не изменена. Проверьте её и удалите эту запись, чтобы обновление снова "
            "стало возможным.").arg(journal);
    QCOMPARE(readFile(handoffPath()), failureRecord(message));
    QVERIFY(readFile(logPath()).contains(" not used: it names another installation, "));
    X11Driver::finishFailedRun(updater);
    QCOMPARE(readFile(journal), content);
    QVERIFY(QFileInfo(QDir(stateDir()).filePath("Quorvanta-update-backup-AbCdEf/files")).isDir());
    QVERIFY(toolRuns().isEmpty());
    const QString differences = treeDifferences(m_old, tree(installPath()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
}

// The journal's backup cannot be put back whole: the run fails with the restore's text, starts no
// tool and no client, and keeps the backup and the journal for the next attempt.
void tst_Interruption::recoveryRestoreFails()
{
    writeScenario({ run(updateSteps(20), 0) });
    QProcess first;
    startUpdater(first);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("changed data/file-3.dat"), 30000);
    first.kill();
    QVERIFY(first.waitForFinished(5000));
    const QStringList backups = QDir(stateDir()).entryList({ "Quorvanta-update-backup-*" }, QDir::Dirs);
    QCOMPARE(backups.size(), 1);
    const QString backup = QDir(stateDir()).filePath(backups.first());
    QVERIFY(QFile::remove(backup + "/files/data/file-0.dat"));
    const QByteArray journal = readFile(journalPath());
    QVERIFY(journal.contains("\"tool running\""));

    QProcess second;
    startUpdater(second, true);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(handoffPath()), QByteArray("ready"), 20000);
    QVERIFY(writeFile(handoffPath(), "continue"));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(handoffPath()).startsWith("error\n"), 30000);
    const QString text = QStringLiteral("Не удалось восстановить data/file-0.dat. Резервная копия сохранена: ") + backup;
    QVERIFY2(readFile(handoffPath()).startsWith("error\n" + text.toUtf8()), readFile(handoffPath()).constData());
    X11Driver::finishFailedRun(second);
    // As it was, but for what the recovery recorded for the next one: the kept folder and the
    // interrupted run's last sign of life.
    QJsonObject left = QJsonDocument::fromJson(readFile(journalPath())).object();
    QVERIFY(left.contains("kept") && left.contains("lastSignOfLife"));
    left.remove("kept");
    left.remove("lastSignOfLife");
    QCOMPARE(left, QJsonDocument::fromJson(journal).object());
    QVERIFY(QFileInfo(backup + "/manifest").isFile());
    QCOMPARE(toolRuns().size(), 1);
    QTest::qWait(300);
    QVERIFY(readRecords(m_dir->filePath("client-starts")).isEmpty());
}

// In one temporary and one state directory, an updater of another installation at work keeps its
// cache and backup while this one starts, and what a dead updater left (an incomplete backup, a
// cache) goes.
void tst_Interruption::otherUpdatersLeftAlone()
{
    const QString otherInstall = m_dir->filePath("other");
    writeTree(otherInstall);
    const QMap<QString, QByteArray> otherOld = tree(otherInstall);

    // A dead updater of this installation, killed during its backup, once the backup's lock
    // says whose it is (a directory killed before that has no owner to tell, and stays).
    writeScenario({ run(updateSteps(0), 0) });
    QProcess dead;
    startUpdater(dead);
    QVERIFY(waitFor([&] {
        return !QDir(stateDir()).entryList({ "Quorvanta-update-backup-*.lock" }, QDir::Files).isEmpty();
    }, 20000));
    dead.kill();
    QVERIFY(dead.waitForFinished(5000));
    const QStringList deadLeft = ownEntries();
    QVERIFY2(deadLeft.filter("Quorvanta Updater-").size() >= 1, qPrintable(deadLeft.join(", ")));

    // The other installation's updater is at work on its tool, which takes its time.
    writeScenario({ run(updateSteps(40), 0) });
    QProcess busy;
    startUpdater(busy, false, otherInstall);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath(otherInstall)).contains("changed data/file-3.dat"), 30000);
    QStringList busyOwn;
    for (const QString &entry : ownEntries()) {
        if (!deadLeft.contains(entry))
            busyOwn << entry;
    }
    QCOMPARE(busyOwn.size(), 4); // its cache and backup, each with its owner's lock

    // This installation's updater has looked at the directory once its own backup exists.
    writeScenario({ run(updateSteps(0), 0) });
    QProcess updater;
    startUpdater(updater);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("Installation backup created."), 30000);
    QCOMPARE(busy.state(), QProcess::Running);
    for (const QString &entry : busyOwn)
        QVERIFY2(QFileInfo::exists(entry), qPrintable(entry + " was removed"));
    for (const QString &entry : deadLeft)
        QVERIFY2(!QFileInfo::exists(entry), qPrintable(entry + " was left"));
    QVERIFY(ended(updater, 60000));
    QCOMPARE(updater.exitCode(), 0);
    QVERIFY(ended(busy, 60000));
    QCOMPARE(busy.exitCode(), 0);

    QString differences = treeDifferences(m_new, tree(installPath()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    differences = treeDifferences(m_new, tree(otherInstall));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    QVERIFY(otherOld != m_new);
    // Each installation's own log is left, and nothing else.
    QCOMPARE(leftInTemp(), QStringList());
    QStringList logs{ QFileInfo(logPath()).fileName(), QFileInfo(logPath(otherInstall)).fileName() };
    logs.sort();
    QStringList left = leftInState();
    left.sort();
    QCOMPARE(left, logs);
}

// A power cut during the tool run, and a system that empties the temporary directory at boot:
// the journal and the backup are in the state directory, which a reboot keeps, so the next run
// puts the installation back before its own tool, which fails, runs.
void tst_Interruption::rebootDuringTool()
{
    writeScenario({ run(updateSteps(20), 0), run(updateSteps(0), 1) });
    QProcess first;
    startUpdater(first);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("changed data/file-3.dat"), 30000);
    ::kill(pid_t(first.processId()), SIGKILL);
    QVERIFY(first.waitForFinished(5000));
    const qint64 firstTool = lastToolPid();
    QVERIFY(firstTool != 0 && waitFor([&] { return processGone(firstTool); }, 5000));
    QVERIFY(tree(installPath()) != m_old);

    QVERIFY(QDir(tempPath()).removeRecursively());
    QVERIFY(QDir().mkpath(tempPath()));
    QVERIFY(makePrivateDir(m_dir->filePath("tmp/runtime")));

    QProcess second;
    startUpdater(second);
    X11Driver::finishFailedRun(second);
    const QByteArray log = readFile(logPath());
    QVERIFY2(log.contains("Interrupted update found; installation restored from "), log.constData());
    QCOMPARE(toolRuns().size(), 2);
    const QString differences = treeDifferences(m_old, tree(installPath()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences + "\nlog:\n" + QString::fromUtf8(log.right(3000))));
    QTRY_COMPARE_WITH_TIMEOUT(readRecords(m_dir->filePath("client-starts")).size(), 1, 10000);
    verifyOnlyLogLeft();
}

void tst_Interruption::journalNotRemovable_data()
{
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("found"); // what the next updater makes of the journal
    // The journal is left at the client's start, which the new version had proven.
    QTest::newRow("update succeeds") << 0 << QByteArray("its start was not confirmed. The new version is kept.\n");
    QTest::newRow("tool fails") << 1 << QByteArray("Interrupted update found; installation restored from ");
}

// A journal that the disk fails to remove keeps the backup it names: no journal may name a backup
// that is gone. The next updater puts that backup back, or keeps the new version when the journal
// says that its client was started, updates, and leaves nothing behind.
void tst_Interruption::journalNotRemovable()
{
    QFETCH(int, exitCode);
    QFETCH(QByteArray, found);
    // After a kept update the next tool finds nothing left to do.
    writeScenario({ run(deleteFirstSteps(), exitCode),
                    exitCode == 0 ? run({ step("out", "No updates available.\n") }, 3) : run(updateSteps(0), 0) });
    QProcess first;
    QProcessEnvironment environment = this->environment();
    environment.insert("LD_PRELOAD", UNREMOVABLE);
    environment.insert("QUORVANTA_UNREMOVABLE", QFileInfo(journalPath()).fileName());
    first.setProcessEnvironment(environment);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(UPDATER_BINARY, arguments(installPath(), false));
    QVERIFY(first.waitForStarted());
    m_started << first.processId();
    if (exitCode == 0) {
        QTRY_COMPARE_WITH_TIMEOUT(first.state(), QProcess::NotRunning, 60000);
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);
    } else {
        X11Driver::finishFailedRun(first);
    }
    QByteArray log = readFile(logPath());
    QVERIFY2(log.contains(".journal could not be removed.\n"), log.constData());
    const QByteArray journal = readFile(journalPath());
    const QString backup = QJsonDocument::fromJson(journal).object().value("backup").toString();
    QVERIFY2(!backup.isEmpty() && QFileInfo(backup + "/manifest").isFile(), journal.constData());
    const QMap<QString, QByteArray> updated = exitCode == 0 ? tree(installPath()) : m_new;

    QProcess second;
    startUpdater(second);
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 60000);
    QCOMPARE(second.exitCode(), 0);
    log = readFile(logPath());
    QVERIFY2(log.contains(found), log.constData());
    const QString differences = treeDifferences(updated, tree(installPath()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    QTRY_COMPARE_WITH_TIMEOUT(readRecords(m_dir->filePath("client-starts")).size(), 2, 10000);
    verifyOnlyLogLeft();
}

// A dead updater's backup of 100,000 files waits in the state directory: the updater says "ready"
// with the leftover untouched, and sweeps it only once the client has exited.
void tst_Interruption::leftoverSweptAfterClientExit()
{
    QVERIFY(makePrivateDir(stateDir()));
    const QString leftover = QDir(stateDir()).filePath("Quorvanta-update-backup-Left00");
    const QByteArray content = "left";
    QElapsedTimer making;
    making.start();
    for (int i = 0; i < 100000; ++i) {
        const QString dir = QStringLiteral("%1/files/data/%2").arg(leftover).arg(i / 1000);
        if (i % 1000 == 0)
            QVERIFY(QDir().mkpath(dir));
        QFile file(QStringLiteral("%1/file-%2").arg(dir).arg(i));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    }
    // Its owner's lock, left by a process that is gone.
    qint64 deadPid = 0;
    QVERIFY(QProcess::startDetached("true", {}, QString(), &deadPid));
    QVERIFY(waitFor([&] { return processGone(deadPid); }, 5000));
    {
        QLockFile lock(leftover + ".lock");
        QVERIFY(lock.tryLock(0));
        const QByteArray held = readFile(leftover + ".lock");
        lock.unlock();
        QVERIFY(writeFile(leftover + ".lock", QByteArray::number(deadPid) + held.mid(held.indexOf('\n'))));
    }
    const qint64 madeMs = making.elapsed();
    writeScenario({ run(updateSteps(0), 0) });

    QProcess updater;
    startUpdater(updater, true);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(handoffPath()), QByteArray("ready"), 20000);
    // Not swept yet, not even in part: the client has not confirmed, let alone exited.
    QCOMPARE(QDir(leftover + "/files/data").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 100);
    QVERIFY(QFileInfo::exists(leftover + "/files/data/99/file-99999"));
    QVERIFY(!readFile(logPath()).contains("Removed what interrupted"));
    QVERIFY(writeFile(handoffPath(), "continue"));

    // The sweep takes seconds on a quiet disk and has taken minutes beside other suites' disk
    // work: the limits only tell a hang from a slow disk, within the entry's 300 s.
    QElapsedTimer sinceConfirmation;
    sinceConfirmation.start();
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("Removed what interrupted"), 180000);
    const qint64 sweptMs = sinceConfirmation.elapsed();
    QVERIFY(ended(updater, 60000));
    qInfo("made in %lld ms, swept %lld ms and ended %lld ms after the confirmation", madeMs, sweptMs,
          sinceConfirmation.elapsed());
    QCOMPARE(updater.exitCode(), 0);
    const QString differences = treeDifferences(m_new, tree(installPath()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    const QByteArray log = readFile(logPath());
    QVERIFY2(log.contains("Removed what interrupted updates left: Quorvanta-update-backup-Left00"), log.constData());
    QVERIFY(log.indexOf("Removed what interrupted") < log.indexOf("Installation backup created."));
    QTRY_COMPARE_WITH_TIMEOUT(readRecords(m_dir->filePath("client-starts")).size(), 1, 10000);
    verifyOnlyLogLeft();
}

// The tool of a killed updater works on (a tool of an updater that could not tie it to itself):
// the next updater waits 30 s for it, then kills it, and only then puts the installation back and
// runs its own tool. The stand-in of that tool is started by the test and named in the journal
// that the killed updater left, since a tool the updater started dies with it.
void tst_Interruption::killsLeaveNothing_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("place"); // temp, state, autostart or handoff
    QTest::newRow("cache directory, before its lock") << "mkdir" << "Quorvanta Updater-??????" << "temp";
    QTest::newRow("cache lock, before its content")
            << "create" << "Quorvanta Updater-??????.lock" << "temp";
    QTest::newRow("backup directory, before its lock")
            << "mkdir" << "Quorvanta-update-backup-??????" << "state";
    QTest::newRow("backup lock, before its content")
            << "create" << "Quorvanta-update-backup-??????.lock" << "state";
    QTest::newRow("handoff record, before its rename") << "create" << "handoff.*" << "handoff";
    QTest::newRow("login entry, before its rename")
            << "link" << ".quorvanta-updater-recover-*" << "autostart";
}

// Killed three times right after a file operation that leaves an entry of the updater's behind
// (a power cut there would), then, once those entries are older than any live updater's could be,
// two updates: nothing of the updater's is left but the installation's log.
void tst_Interruption::killsLeaveNothing()
{
    QFETCH(QString, operation);
    QFETCH(QString, pattern);
    QFETCH(QString, place);
    writeScenario({ run(updateSteps(0), 0) });
    const QString placeDir = place == "temp"        ? tempPath()
            : place == "state"                      ? stateDir()
            : place == "autostart"                  ? autostartPath()
                                                    : m_dir->path();
    const auto leftHere = [&] {
        return QDir(placeDir).entryList({ pattern }, QDir::AllEntries | QDir::Hidden | QDir::System);
    };
    // The client's part of the handoff, for every run that gets so far.
    const auto runOnce = [&](QProcess &updater) {
        QTRY_VERIFY_WITH_TIMEOUT(updater.state() == QProcess::NotRunning
                                         || readFile(handoffPath()) == "ready",
                                 60000);
        if (updater.state() != QProcess::NotRunning)
            QVERIFY(writeFile(handoffPath(), "continue"));
        QTRY_COMPARE_WITH_TIMEOUT(updater.state(), QProcess::NotRunning, 120000);
    };

    for (int kill = 0; kill < 3; ++kill) {
        QProcess updater;
        QProcessEnvironment environment = this->environment();
        environment.insert("LD_PRELOAD", KILL_AT_FILE_OPERATION);
        environment.insert("QUORVANTA_KILL_OPERATION", operation);
        environment.insert("QUORVANTA_KILL_PATTERN", pattern);
        updater.setProcessEnvironment(environment);
        updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A "ready" of an earlier run is no answer to wait for.
        QFile::remove(handoffPath());
        updater.start(UPDATER_BINARY, arguments(installPath(), true));
        QVERIFY(updater.waitForStarted());
        m_started << updater.processId();
        runOnce(updater);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(updater.exitStatus(), QProcess::CrashExit);
        QCOMPARE(leftHere().size(), kill + 1);
    }

    // What the kills left is as it was when they came; the rule for what a live updater may be
    // making at this moment is age.
    const struct timespec hourAgo[2] = { { ::time(nullptr) - 3600, 0 }, { ::time(nullptr) - 3600, 0 } };
    for (const QString &name : leftHere()) {
        const QByteArray path = QFile::encodeName(QDir(placeDir).filePath(name));
        QVERIFY(::utimensat(AT_FDCWD, path.constData(), hourAgo, AT_SYMLINK_NOFOLLOW) == 0);
    }
    // A kill after the client's "continue" leaves the room reserved for the outcome too.
    for (const QString &name : QDir(m_dir->path()).entryList({ "handoff.reserve-*" }, QDir::Files | QDir::Hidden)) {
        const QByteArray path = QFile::encodeName(m_dir->filePath(name));
        QVERIFY(::utimensat(AT_FDCWD, path.constData(), hourAgo, AT_SYMLINK_NOFOLLOW) == 0);
    }

    for (int update = 0; update < 2; ++update) {
        QProcess updater;
        QFile::remove(handoffPath());
        startUpdater(updater, true);
        runOnce(updater);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
        QCOMPARE(updater.exitCode(), 0);
        const QByteArray log = readFile(logPath());
        QVERIFY2(log.contains("Components updated successfully."), log.constData());
    }
    const QString differences = treeDifferences(m_new, tree(installPath()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    verifyOnlyLogLeft();
    QCOMPARE(QDir(autostartPath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList());
    QCOMPARE(QDir(m_dir->path()).entryList({ "handoff*" }, QDir::AllEntries | QDir::Hidden | QDir::System),
             QStringList{ "handoff" });
}

// A state directory on a noexec mount could not run the updater's copy at login: the run makes no
// copy and no login entry, says so in the log, and the next start of the updater recovers.
void tst_Interruption::noexecStateRecoveredAtNextStart()
{
    if (::geteuid() != 0)
        QSKIP("mounting a file system needs root; CI runs as root");
    const QByteArray stateHome = QFile::encodeName(m_dir->filePath("state"));
    QVERIFY(QDir().mkpath(m_dir->filePath("state")));
    QVERIFY2(::mount("tmpfs", stateHome.constData(), "tmpfs", MS_NOEXEC, "size=64m") == 0,
             std::strerror(errno));
    const auto unmount = qScopeGuard([&] { ::umount2(stateHome.constData(), MNT_DETACH); });
    QJsonArray steps = updateSteps(20);
    steps.insert(3, step("sleep", 120000));
    writeScenario({ run(steps, 0), run(updateSteps(0), 0) });

    QProcess first;
    startUpdater(first);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("changed data/file-3.dat"), 30000);
    const QByteArray log = readFile(logPath());
    QVERIFY2(log.contains("No copy of the updater for a recovery at login: cannot run a program from "
                          + QFile::encodeName(stateDir()) + "/Quorvanta-updater-")
                     && log.contains("mounted noexec; the next start of the updater recovers instead\n"),
             log.constData());
    QCOMPARE(QDir(autostartPath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    QCOMPARE(QDir(stateDir()).entryList({ "Quorvanta-updater-*" }, QDir::AllEntries), QStringList());
    first.kill();
    QTRY_COMPARE_WITH_TIMEOUT(first.state(), QProcess::NotRunning, 5000);

    QProcess second;
    startUpdater(second);
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 60000);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(readFile(logPath()).contains("Interrupted update found; installation restored from "),
             readFile(logPath()).constData());
    const QString differences = treeDifferences(m_new, tree(installPath()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    verifyOnlyLogLeft();
}

void tst_Interruption::interruptedToolOutlivesUpdater_data()
{
    QTest::addColumn<int>("sleepMs");
    QTest::addColumn<bool>("killed");
    // Half the limit: however slowly a busy machine writes the files before the sleep, the end
    // stays clear of the kill.
    QTest::newRow("ends by itself within the limit") << InterruptedToolLimitMs / 2 << false;
    QTest::newRow("ignores SIGTERM and sleeps on") << 4 * InterruptedToolLimitMs << true;
}

// The tool that a killed updater started works on. The next updater says "ready" at once, waits
// for that tool only after the client's exit (killing it after 30 s), then puts the installation
// back and updates it.
void tst_Interruption::interruptedToolOutlivesUpdater()
{
    QFETCH(int, sleepMs);
    QFETCH(bool, killed);
    QJsonArray stubborn = updateSteps(0);
    stubborn.prepend(step("ignoreTerm", true));
    stubborn.insert(3, step("sleep", sleepMs));
    writeScenario({ run(stubborn, 0), run(updateSteps(0), 0) });
    QProcess first;
    startUpdater(first);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("changed data/file-3.dat"), 30000);
    first.kill();
    QVERIFY(first.waitForFinished(5000));
    QVERIFY(waitFor([&] { return processGone(lastToolPid()); }, 1000));

    // It plays the first run, unrecorded, in the installation.
    QProcess oldTool;
    QProcessEnvironment environment = this->environment();
    environment.remove("QUORVANTA_FAKE_TOOL_RECORD");
    oldTool.setProcessEnvironment(environment);
    oldTool.setWorkingDirectory(installPath());
    oldTool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    oldTool.start(FAKE_TOOL, {});
    QVERIFY(oldTool.waitForStarted());
    const qint64 oldToolPid = oldTool.processId();
    m_started << oldToolPid;
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += oldTool.readAllStandardOutput()).contains("changed data/file-3.dat"), 30000);
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(oldToolPid));
    const QByteArray started = stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(19);
    QJsonObject journal = QJsonDocument::fromJson(readFile(journalPath())).object();
    QVERIFY2(journal.value("stage") == "tool running", readFile(journalPath()).constData());
    journal.insert("tool", QJsonObject{ { "pid", oldToolPid }, { "started", QString::fromLatin1(started) } });
    // Rewritten in place: the file keeps its owner and mode.
    QVERIFY(writeFile(journalPath(), QJsonDocument(journal).toJson()));

    QElapsedTimer timer;
    timer.start();
    ClientStandIn client(handoffPath());
    QProcess second;
    startUpdater(second, true);
    QTRY_VERIFY_WITH_TIMEOUT(client.answeredAt >= 0, 10000);
    // "ready" does not wait for the old tool: it came while that tool still ran.
    QVERIFY(!processGone(oldToolPid));
    QCOMPARE(oldTool.state(), QProcess::Running);
    QTRY_COMPARE_WITH_TIMEOUT(oldTool.state(), QProcess::NotRunning, 60000);
    const qint64 waited = timer.elapsed();
    if (killed) {
        QVERIFY2(waited >= InterruptedToolLimitMs - 1000, qPrintable(QString::number(waited)));
        QCOMPARE(oldTool.exitStatus(), QProcess::CrashExit);
    } else {
        QCOMPARE(oldTool.exitStatus(), QProcess::NormalExit);
    }
    QCOMPARE(toolRuns().size(), 1);
    QVERIFY(ended(second, 60000));
    QCOMPARE(second.exitCode(), 0);

    QCOMPARE(toolRuns().size(), 2);
    const QByteArray log = readFile(logPath());
    QCOMPARE(log.contains("(PID " + QByteArray::number(oldToolPid) + ") still runs; killing it.\n"), killed);
    QVERIFY2(log.contains("Interrupted update found; installation restored from "), log.constData());
    QCOMPARE(readFile(handoffPath()), QByteArray("started"));
    const QString differences = treeDifferences(m_new, tree(installPath()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    verifyOnlyLogLeft();
    QVERIFY(QDir(autostartPath()).entryList(QDir::Files).isEmpty());
}

// As the real tool does: the client first, then every other file, then the new version.
QJsonArray tst_Interruption::deleteFirstSteps() const
{
    return QJsonArray{
        step("out", "Updating\n"),
        QJsonObject{ { "deleteAll", true }, { "first", QJsonArray{ m_clientName } }, { "sleepMs", 2 } },
        QJsonObject{ { "unpack", QJsonArray{ QJsonObject{ { "path", m_clientName }, { "from", FAKE_CLIENT } },
                                             QJsonObject{ { "path", "plugins/voice.so" }, { "content", "voice" } } } },
                     { "sleepMs", 20 } },
        step("version", "1.1.0"),
        step("out", "Components updated successfully.\n"),
    };
}

QStringList tst_Interruption::loginCommand()
{
    const QStringList entries = QDir(autostartPath()).entryList({ "*.desktop" }, QDir::Files);
    if (entries.size() != 1) {
        qWarning("%lld login entries", qint64(entries.size()));
        return {};
    }
    QStringList command;
    QString error;
    if (!DesktopEntry::execArguments(readFile(QDir(autostartPath()).filePath(entries.first())), command, error))
        qWarning("the entry's Exec line: %s", qPrintable(error));
    return command;
}

bool tst_Interruption::runAtLogin(const QStringList &command)
{
    if (command.size() != 3 || command.at(1) != "--recover")
        return false;
    QProcess recovery;
    // The session's environment: nothing of the client's.
    recovery.setProcessEnvironment(environment());
    recovery.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    recovery.start(command.first(), command.mid(1));
    if (!recovery.waitForStarted())
        return false;
    m_started << recovery.processId();
    QDeadlineTimer deadline(120000);
    while (recovery.state() != QProcess::NotRunning && X11Driver::windows(X11Driver::ErrorTitle).isEmpty()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    if (recovery.state() != QProcess::NotRunning) {
        qWarning("the recovery shows a failure");
        X11Driver::finishFailedRun(recovery);
        return false;
    }
    return recovery.exitStatus() == QProcess::NormalExit && recovery.exitCode() == 0;
}

void tst_Interruption::recoverAtNextStart()
{
    ClientStandIn client(handoffPath());
    QProcess updater;
    startUpdater(updater, true);
    QTRY_VERIFY_WITH_TIMEOUT(updater.state() == QProcess::NotRunning
                                     || !X11Driver::windows(X11Driver::ErrorTitle).isEmpty(), 120000);
    QVERIFY(updater.state() != QProcess::NotRunning);
    X11Driver::finishFailedRun(updater);
}

void tst_Interruption::recoveryKeepsUserChanges_data()
{
    QTest::addColumn<bool>("login");
    QTest::newRow("next start") << false;
    QTest::newRow("login entry") << true;
}

// After the killed run, the user changed a file and added one. The recovery puts the installation
// back exactly, but first keeps both in a folder that the log and the client's record name.
void tst_Interruption::recoveryKeepsUserChanges()
{
    QFETCH(bool, login);
    writeScenario({ run(updateSteps(5), 0), run(updateSteps(0), 1) });
    ClientStandIn firstClient(handoffPath());
    QProcess first;
    startUpdater(first, true);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("changed data/file-3.dat"), 30000);
    first.kill();
    QVERIFY(first.waitForFinished(5000));
    QVERIFY(waitFor([&] { return processGone(lastToolPid()); }, 5000));

    // Later than the run's last sign of life, however long this machine took to get here.
    const QDateTime lastSign = QFileInfo(journalPath()).lastModified();
    const QDateTime later = lastSign.addSecs(60);
    for (const QString &name : { QStringLiteral("data/file-1000.dat"), QStringLiteral("profile/history.db") }) {
        QVERIFY(writeFile(installPath(name), "the user's own " + name.toUtf8()));
        QFile file(installPath(name));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(later, QFileDevice::FileModificationTime));
    }

    if (login) {
        QVERIFY2(runAtLogin(loginCommand()), qPrintable(readFile(logPath()).right(3000)));
    } else {
        recoverAtNextStart();
    }
    const QString differences = treeDifferences(m_old, tree(installPath()), true);
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    const QStringList kept = QDir(stateDir()).entryList({ "Quorvanta-update-kept-*" }, QDir::Dirs);
    QCOMPARE(kept.size(), 1);
    const QString keptDir = QDir(stateDir()).filePath(kept.first());
    QCOMPARE(readFile(keptDir + "/data/file-1000.dat"), QByteArray("the user's own data/file-1000.dat"));
    QCOMPARE(readFile(keptDir + "/profile/history.db"), QByteArray("the user's own profile/history.db"));
    const QString keptText = QStringLiteral("Изменённые после прерванного обновления файлы сохранены в %1.").arg(keptDir);
    QCOMPARE(readFile(handoffPath()),
             failureRecord(withInterruptedLog((login ? RecoveredText : ToolFailedText) + "\n\n" + keptText)));
    const QByteArray log = readFile(logPath());
    QVERIFY2(log.contains("kept in " + keptDir.toUtf8() + ": "), log.constData());
    QVERIFY(QDir(autostartPath()).entryList(QDir::Files).isEmpty());
}

// The tool rewrites files for 5 s, and the updater is killed at 4 s. Whatever the tool changed
// happened while the run was alive, as the journal's time says: the recovery puts it all back and
// keeps none of it as the user's.
void tst_Interruption::recoveryKeepsNothingOfTheTool()
{
    constexpr int Files = 500;
    constexpr int PauseMs = 10;
    QJsonArray steps = updateSteps(PauseMs, Files);
    // A busy machine may see the kill's moment late: it still lands in the tool.
    steps.insert(2, step("sleep", 3000));
    writeScenario({ run(steps, 0), run(updateSteps(0), 1) });
    ClientStandIn firstClient(handoffPath());
    QProcess first;
    startUpdater(first, true);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("changed data/file-0.dat"), 30000);
    QElapsedTimer sinceFirstChange;
    sinceFirstChange.start();
    const QByteArray late = QStringLiteral("changed data/file-%1.dat").arg(Files * 4 / 5).toUtf8();
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains(late), 60000);
    first.kill();
    QVERIFY(first.waitForFinished(5000));
    QVERIFY(waitFor([&] { return processGone(lastToolPid()); }, 5000));
    qInfo("killed %lld ms after the tool's first change", sinceFirstChange.elapsed());
    QVERIFY(!readFile(logPath()).contains("Components updated successfully."));

    recoverAtNextStart();
    const QByteArray log = readFile(logPath());
    QVERIFY2(log.contains("Interrupted update found; installation restored from "), log.constData());
    QVERIFY2(!log.contains("Changed after the interrupted update"),
             log.mid(log.indexOf("Changed after the interrupted update"), 300).constData());
    const QString differences = treeDifferences(m_old, tree(installPath()), true);
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    QCOMPARE(readFile(handoffPath()), failureRecord(withInterruptedLog(ToolFailedText)));
    verifyOnlyLogLeft();
}

namespace {

bool runs(const QString &program, const QStringList &arguments, QByteArray *output = nullptr);

constexpr int KillRounds = 10;
// Tries of one round until a kill lands in its stage.
constexpr int KillTries = 6;

quint32 baseSeed()
{
    static const quint32 seed = QRandomGenerator::global()->generate();
    return seed;
}

void killRows(Stage stage)
{
    QTest::addColumn<quint32>("seed");
    bool ok = false;
    const quint32 replay = qEnvironmentVariable("QUORVANTA_KILL_SEED").toUInt(&ok);
    if (ok) {
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(replay))) << replay;
        return;
    }
    for (int i = 0; i < KillRounds; ++i) {
        const quint32 seed = baseSeed() + quint32(stage) * 1000 + quint32(i);
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
    }
}

} // namespace

void tst_Interruption::killDuringBackup_data() { killRows(Stage::Backup); }
void tst_Interruption::killDuringBackup() { QFETCH(quint32, seed); killRound(Stage::Backup, seed); }
void tst_Interruption::killDuringTool_data() { killRows(Stage::Tool); }
void tst_Interruption::killDuringTool() { QFETCH(quint32, seed); killRound(Stage::Tool, seed); }
void tst_Interruption::killDuringRestore_data() { killRows(Stage::Restore); }
void tst_Interruption::killDuringRestore() { QFETCH(quint32, seed); killRound(Stage::Restore, seed); }

// One round: the first updater is killed at a random moment of the stage, a second one is started
// and must end with exactly the old installation (its tool failed) or exactly the new one. What
// the first updater left tells where the kill landed; a round counts only once a kill has landed
// in its stage, so a try that landed after the stage's end is checked just the same and then
// tried again on a fresh installation, at a moment within what was seen of the stage.
void tst_Interruption::killRound(Stage stage, quint32 seed)
{
    QRandomGenerator random(seed);
    const bool secondSucceeds = random.bounded(3) != 0;
    int lengthMs = stage == Stage::Tool ? ChangedFiles * 5 : stage == Stage::Restore ? 400 : 300;
    int earliestMs = 0;
    QStringList moments;
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) {
            resetRound();
            if (QTest::currentTestFailed())
                return;
        }
        const int delayMs = earliestMs + random.bounded(qMax(lengthMs - earliestMs, 1));
        qint64 killedAt = 0;
        bool landed = false;
        bool early = false;
        killTry(stage, secondSucceeds, delayMs, killedAt, landed, early);
        const char *where = landed ? "in the stage" : early ? "before it" : "after it";
        moments << QStringLiteral("%1 ms (%2)").arg(killedAt).arg(where);
        qInfo("seed %u, try %d: killed %lld ms into the stage, %s", seed, attempt, killedAt, where);
        if (QTest::currentTestFailed() || landed)
            return;
        if (attempt == KillTries) {
            QFAIL(qPrintable(QStringLiteral("seed %1: no kill landed in the stage: %2")
                                     .arg(seed).arg(moments.join(QStringLiteral(", ")))));
        }
        if (early) {
            // The stage had not begun yet: the next kill comes later.
            earliestMs = int(killedAt) + 1;
            lengthMs = qMax(lengthMs, earliestMs + 50);
        } else {
            // The stage was over before the kill came.
            lengthMs = qMax(earliestMs + 1, int(qMin<qint64>(lengthMs, killedAt) / 2));
        }
    }
}

// A fresh installation and temporary directory for another try of a round.
void tst_Interruption::resetRound()
{
    const QByteArray marker = "QUORVANTA_FAKE_TOOL_SCENARIO=" + m_dir->filePath("scenario.json").toUtf8();
    for (qint64 pid : std::as_const(m_started))
        killLeftover(pid, marker);
    m_started.clear();
    for (const QJsonObject &record : toolRuns())
        killLeftover(record.value("pid").toInteger(), marker);
    QVERIFY(QDir(installPath()).removeRecursively());
    QVERIFY(QDir(tempPath()).removeRecursively());
    QVERIFY(QDir(m_dir->filePath("state")).removeRecursively());
    QVERIFY(QDir(m_dir->filePath("config")).removeRecursively());
    QFile::remove(handoffPath());
    for (const char *name : { "tool-runs", "tool-runs.lock", "client-starts", "first-tool-done" })
        QFile::remove(m_dir->filePath(name));
    QVERIFY(QDir().mkpath(tempPath()));
    QVERIFY(makePrivateDir(m_dir->filePath("tmp/runtime")));
    writeTree(installPath());
    QCOMPARE(tree(installPath()), m_old);
}

void tst_Interruption::killTry(Stage stage, bool secondSucceeds, int delayMs, qint64 &killedAt,
                               bool &landed, bool &early)
{
    // A failed run that changed every file, so that its restore takes a while. The first tool
    // marks its last step, so that a kill in the tool is told from one after it.
    const QString toolDone = m_dir->filePath("first-tool-done");
    QJsonArray firstRun = stage == Stage::Tool ? updateSteps(5)
            : stage == Stage::Restore          ? updateSteps(0, TreeFiles)
                                               : updateSteps(0);
    if (stage == Stage::Tool)
        firstRun.append(QJsonObject{ { "write", toolDone }, { "content", "done" } });
    writeScenario({ run(firstRun, stage == Stage::Restore ? 1 : 0), run(updateSteps(0), secondSucceeds ? 0 : 1) });

    QProcess first;
    startUpdater(first);
    // The stage's start, then a random part of its length.
    std::function<bool()> started;
    const QString state = stateDir();
    const auto backups = [state] { return QDir(state).entryList({ "Quorvanta-update-backup-*" }, QDir::Dirs); };
    if (stage == Stage::Backup)
        started = [&] { return !backups().isEmpty(); };
    else if (stage == Stage::Tool)
        started = [&] { return readFile(logPath()).contains("changed data/file-0.dat"); };
    else
        started = [&] { return readFile(logPath()).contains("Components updated"); };
    QVERIFY2(waitFor(started, 60000), "the stage never began");
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < delayMs)
        QTest::qWait(1);
    killedAt = timer.elapsed();
    ::kill(pid_t(first.processId()), SIGKILL);
    QVERIFY(first.waitForFinished(5000));
    const qint64 firstTool = lastToolPid();
    const qsizetype firstRuns = toolRuns().size();
    const QStringList journals = QDir(stateDir()).entryList({ "Quorvanta-update-*.journal" }, QDir::Files);
    const QByteArray firstLog = readFile(logPath());
    const QString journalStage = journals.isEmpty()
            ? QString()
            : QJsonDocument::fromJson(readFile(QDir(stateDir()).filePath(journals.first())))
                      .object().value("stage").toString();
    if (stage == Stage::Backup)
        landed = !firstLog.contains("Installation backup created.");
    else if (stage == Stage::Tool)
        landed = firstRuns == 1 && !QFileInfo::exists(toolDone);
    else
        landed = journalStage == "restoring" && !firstLog.contains("Update error:");
    // The tool's last line is seen before the updater has turned to the restore.
    early = stage == Stage::Restore && journalStage == "tool running";
    // Without a journal after the tool had run, the first updater had settled the outcome.
    const bool firstUpdated = stage == Stage::Tool && journals.isEmpty();
    qInfo("killed %lld ms into the stage, %s journal%s; the second tool %s", killedAt,
          journals.isEmpty() ? "without" : "with a", qPrintable(journalStage.isEmpty() ? QString() : " (" + journalStage + ')'),
          secondSucceeds ? "succeeds" : "fails");
    QVERIFY(firstTool == 0 || waitFor([&] { return processGone(firstTool); }, 1000));

    QProcess second;
    startUpdater(second);
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning
                                     || !X11Driver::windows(X11Driver::ErrorTitle).isEmpty(), 120000);
    if (second.state() != QProcess::NotRunning)
        X11Driver::finishFailedRun(second);
    QCOMPARE(second.exitCode(), 0);

    // The second updater ran its own tool, which decides; never two at once.
    const QList<QJsonObject> runs = toolRuns();
    QCOMPARE(runs.size(), firstRuns + 1);
    for (const QJsonObject &run : runs)
        QVERIFY(!run.value("overlap").toBool());
    // The second tool played the first run's part when the first updater had started none.
    const bool secondOk = firstRuns == 0 ? stage != Stage::Restore : secondSucceeds;
    const bool updated = secondOk || firstUpdated;
    const QByteArray log = readFile(logPath());
    const QString differences = treeDifferences(updated ? m_new : m_old, tree(installPath()), !updated);
    QVERIFY2(differences.isEmpty(), qPrintable(differences + "\nlog:\n" + QString::fromUtf8(log.right(3000))));
    verifyOnlyLogLeft();
}

void tst_Interruption::killInDeleteWindow_data() { killRows(Stage::DeleteWindow); }

// The updater is killed while the tool deletes the old version, the client executable first: no
// client is left to start an updater. The login entry's command puts back exactly the old
// installation, tells the client and starts it.
void tst_Interruption::killInDeleteWindow()
{
    QFETCH(quint32, seed);
    QRandomGenerator random(seed);
    int lengthMs = TreeFiles * 2;
    QStringList moments;
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) {
            resetRound();
            if (QTest::currentTestFailed())
                return;
        }
        writeScenario({ run(deleteFirstSteps(), 0) });
        const int delayMs = random.bounded(qMax(lengthMs, 1));
        ClientStandIn client(handoffPath());
        QProcess first;
        startUpdater(first, true);
        QVERIFY2(waitFor([&] { return !QFileInfo::exists(installPath(m_clientName)); }, 60000),
                 "the tool never deleted the client");
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < delayMs)
            QTest::qWait(1);
        const qint64 killedAt = timer.elapsed();
        ::kill(pid_t(first.processId()), SIGKILL);
        QVERIFY(first.waitForFinished(5000));
        QVERIFY(waitFor([&] { return processGone(lastToolPid()); }, 5000));
        // Still in the window: nothing of the new version is there.
        const bool landed = !QFileInfo::exists(installPath(m_clientName))
                && !QFileInfo::exists(installPath("plugins/voice.so"));
        const qsizetype left = tree(installPath()).size();
        moments << QStringLiteral("%1 ms (%2)").arg(killedAt).arg(landed ? "deleting" : "after it");
        qInfo("seed %u, try %d: killed %lld ms after the client's deletion, %lld of %lld entries left, %s",
              seed, attempt, killedAt, qint64(left), qint64(m_old.size()), landed ? "deleting" : "after the window");
        if (!landed) {
            if (attempt == KillTries) {
                QFAIL(qPrintable(QStringLiteral("seed %1: no kill landed in the delete window: %2")
                                         .arg(seed).arg(moments.join(QStringLiteral(", ")))));
            }
            lengthMs = int(qMin<qint64>(lengthMs, killedAt) / 2);
            continue;
        }

        QVERIFY2(runAtLogin(loginCommand()), qPrintable(readFile(logPath()).right(3000)));
        const QString differences = treeDifferences(m_old, tree(installPath()), true);
        QVERIFY2(differences.isEmpty(), qPrintable(differences));
        QCOMPARE(readFile(handoffPath()), failureRecord(withInterruptedLog(RecoveredText)));
        QTRY_COMPARE_WITH_TIMEOUT(readRecords(m_dir->filePath("client-starts")).size(), 1, 10000);
        QCOMPARE(toStringList(readRecords(m_dir->filePath("client-starts")).first().value("arguments")),
                 QStringList{ "--restarted" });
        QVERIFY(QDir(autostartPath()).entryList(QDir::Files).isEmpty());
        verifyOnlyLogLeft();
        return;
    }
}


namespace {

bool runs(const QString &program, const QStringList &arguments, QByteArray *output)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        qWarning("%s %s: %s", qPrintable(program), qPrintable(arguments.join(' ')),
                 process.readAllStandardError().constData());
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput().trimmed();
    return true;
}

// A small ext4 file system on a loop device, mounted at a directory, and taken down again
// whatever the test does.
class LoopDisk
{
public:
    LoopDisk(const QString &image, const QString &mountPoint) : m_image(image), m_mountPoint(mountPoint)
    {
        QFile file(image);
        m_ok = file.open(QIODevice::WriteOnly) && file.resize(32 * 1024 * 1024);
        file.close();
        // 256-byte inodes keep the birth time.
        m_ok = m_ok && QDir().mkpath(mountPoint) && runs("mkfs.ext4", { "-q", "-F", "-I", "256", image })
                && mount();
    }
    ~LoopDisk()
    {
        unmount();
        if (!m_holder.isEmpty())
            runs("losetup", { "-d", m_holder });
    }
    bool isOk() const { return m_ok; }
    bool mount() { return m_mounted = runs("mount", { "-o", "loop", m_image, m_mountPoint }); }
    bool unmount()
    {
        if (m_mounted && runs("umount", { m_mountPoint }))
            m_mounted = false;
        return !m_mounted;
    }
    // Mounted again from another loop device, as a disk that comes back under another number.
    // The other device is taken while the first is still in use, so it cannot be the same one,
    // however late the kernel lets the first go; the image is then attached to it by name.
    bool remountElsewhere(const QString &holderImage)
    {
        QFile file(holderImage);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(1024 * 1024))
            return false;
        file.close();
        QByteArray device;
        if (!runs("losetup", { "-f", "--show", holderImage }, &device))
            return false;
        const QString other = QString::fromLocal8Bit(device).trimmed();
        if (!unmount() || !runs("losetup", { "-d", other }) || !runs("losetup", { other, m_image }))
            return false;
        m_holder = other;
        return m_mounted = runs("mount", { other, m_mountPoint });
    }

private:
    QString m_image;
    QString m_mountPoint;
    QString m_holder;
    bool m_ok = false;
    bool m_mounted = false;
};

quint64 deviceOf(const QString &path)
{
    struct stat status;
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? quint64(status.st_dev) : 0;
}

quint64 inodeOf(const QString &path)
{
    struct stat status;
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? quint64(status.st_ino) : 0;
}

} // namespace

void tst_Interruption::killAndReturn_data()
{
    QTest::addColumn<QString>("change");
    // The return: the login entry, or the client that starts an update (whose tool fails).
    QTest::addColumn<bool>("login");
    QTest::newRow("a directory made anew at the path") << "made anew" << true;
    QTest::newRow("the disk back under another number, login") << "reattached" << true;
    QTest::newRow("the disk back under another number, next start") << "reattached" << false;
    QTest::newRow("the installation moved, next start") << "moved" << false;
    QTest::newRow("the installation removed") << "removed" << true;
    QTest::newRow("700 long client arguments") << "long arguments" << true;
}

// The updater is killed while the tool, which deletes the old version first, is half way; then
// the installation is changed as a user or the system changes it, and the user logs in or starts
// an update from where the installation is now. Nothing the user put there is lost, the client
// never reads success, and no journal or login entry is left to ask again.
void tst_Interruption::killAndReturn()
{
    QFETCH(QString, change);
    QFETCH(bool, login);
    if (::geteuid() != 0)
        QFAIL("needs root for its loop-mounted file system");
    LoopDisk disk(m_dir->filePath("disk.img"), m_dir->filePath("disk"));
    QVERIFY(disk.isOk());
    // Below a directory of its own: ext4 spreads only the root's subdirectories over the disk.
    QVERIFY(QDir().mkpath(m_dir->filePath("disk/apps")));
    const QString installDir = m_dir->filePath("disk/apps/Quorvanta");
    writeTree(installDir);
    const QMap<QString, QByteArray> old = tree(installDir);
    if (change == "long arguments") {
        for (int i = 0; i < 700; ++i)
            m_clientArguments << QStringLiteral("--profile-option-%1=").arg(i) + QString(140, QChar(u'ж'));
    }
    writeScenario({ run(deleteFirstSteps(), 0), run(updateSteps(0), 1) });
    {
        ClientStandIn client(handoffPath());
        QProcess first;
        startUpdater(first, true, installDir);
        QVERIFY2(waitFor([&] { return !QFileInfo::exists(installDir + '/' + m_clientName); }, 60000),
                 readFile(logPath(installDir)).right(2000).constData());
        ::kill(pid_t(first.processId()), SIGKILL);
        QVERIFY(first.waitForFinished(5000));
        QVERIFY(waitFor([&] { return processGone(lastToolPid()); }, 5000));
    }
    const QStringList entry = loginCommand();
    QCOMPARE(entry.size(), 3);
    const quint64 inode = inodeOf(installDir);
    const quint64 device = deviceOf(installDir);

    QString recovered = installDir;
    if (change == "made anew") {
        QVERIFY(QDir(installDir).removeRecursively());
        QVERIFY(QDir().mkdir(installDir));
        // What the test is about: the file system hands the new directory the old number.
        QCOMPARE(inodeOf(installDir), inode);
        QVERIFY(writeFile(installDir + "/profile/history.db", "the user's fresh profile"));
        QVERIFY(writeFile(installDir + "/components.xml", componentsXml("1.2.0")));
    } else if (change == "reattached") {
        QVERIFY(disk.remountElsewhere(m_dir->filePath("holder.img")));
        QVERIFY(deviceOf(installDir) != device);
        QCOMPARE(inodeOf(installDir), inode);
    } else if (change == "moved") {
        recovered = m_dir->filePath("disk/apps/Moved");
        QVERIFY(QDir().rename(installDir, recovered));
    } else if (change == "removed") {
        QVERIFY(QDir(installDir).removeRecursively());
    }
    const QMap<QString, QByteArray> before = tree(installDir);
    const QStringList keptBefore = QDir(stateDir()).entryList({ "Quorvanta-update-kept-*" }, QDir::Dirs);
    QCOMPARE(keptBefore, QStringList());

    if (!login) {
        // The client starts an update from where the installation is now; the tool fails this time.
        ClientStandIn client(handoffPath());
        QProcess second;
        startUpdater(second, true, recovered);
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning
                                         || !X11Driver::windows(X11Driver::ErrorTitle).isEmpty(), 120000);
        QVERIFY2(second.state() != QProcess::NotRunning, readFile(logPath(recovered)).right(3000).constData());
        X11Driver::finishFailedRun(second);
        const QByteArray log = readFile(logPath(recovered));
        if (change == "moved") {
            QVERIFY2(log.contains("The installation moved from " + installDir.toUtf8() + " to " + recovered.toUtf8()),
                     log.right(3000).constData());
        }
        QVERIFY2(log.contains("Interrupted update found; installation restored from "), log.right(3000).constData());
    } else {
        QVERIFY2(runAtLogin(entry), qPrintable(leftInState().join(' ')));
    }

    const QByteArray record = readFile(handoffPath());
    QVERIFY2(!record.startsWith("continue") && !record.startsWith("ready"), record.constData());
    if (change == "made anew" || change == "removed") {
        // Nothing is put back over what stands there now; the backup's files are kept apart.
        QCOMPARE(tree(installDir), before);
        const QStringList kept = QDir(stateDir()).entryList({ "Quorvanta-update-kept-*" }, QDir::Dirs);
        QCOMPARE(kept.size(), 1);
        const QString keptDir = QDir(stateDir()).filePath(kept.first());
        const QString differences = treeDifferences(old, tree(keptDir), true);
        QVERIFY2(differences.isEmpty(), qPrintable(differences));
        const QByteArray text = QStringLiteral("Прерванное обновление не удалось завершить: установка %1 удалена "
                                               "или заменена. Резервная копия сохранена в %2.")
                                        .arg(installDir, keptDir)
                                        .toUtf8();
        QVERIFY2(record.startsWith("error\n" + text + "\n\nЛог: "), record.constData());
        QVERIFY(QDir(stateDir()).entryList({ "Quorvanta-update-backup-*" }, QDir::Dirs).isEmpty());
    } else {
        const QString differences = treeDifferences(old, tree(recovered), true);
        QVERIFY2(differences.isEmpty(), qPrintable(differences));
        const QString text = login ? RecoveredText : ToolFailedText;
        QCOMPARE(record, "error\n" + withInterruptedLog(text, recovered).toUtf8() + "\n\nЛог: " + logPath(recovered).toUtf8());
        // The killed run's log, written up to the tool's start at least.
        QVERIFY(readFile(logPath(recovered) + ".1").contains("Installation backup created.\n"));
        if (change == "reattached") {
            const QByteArray log = readFile(logPath(installDir));
            QVERIFY2(log.contains(QStringLiteral("The installation's device number changed from %1 to %2")
                                          .arg(device).arg(deviceOf(installDir)).toUtf8()),
                     log.right(3000).constData());
        }
    }
    // Nothing asks again at a later login.
    QVERIFY(QDir(stateDir()).entryList({ "*.journal" }, QDir::Files).isEmpty());
    QVERIFY(QDir(autostartPath()).entryList(QDir::Files).isEmpty());
}

// The login entry of a run runs while that run's tool is still at work (the user logged out and in
// again, or a launcher ran the entry twice): the recovery finds the installation's lock taken and
// ends without a word to the client or the screen, and the update goes on to its success.
void tst_Interruption::loginRecoveryDuringUpdate()
{
    writeScenario({ run(updateSteps(10), 0) });
    ClientStandIn client(handoffPath());
    QProcess update;
    startUpdater(update, true);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("changed data/file-3.dat"), 30000);
    QCOMPARE(readFile(handoffPath()), QByteArray("continue"));
    const QStringList entry = loginCommand();
    QCOMPARE(entry.size(), 3);
    QVERIFY(runAtLogin(entry));
    QCOMPARE(update.state(), QProcess::Running);
    QCOMPARE(readFile(handoffPath()), QByteArray("continue"));
    QVERIFY(ended(update, 120000));
    QCOMPARE(update.exitCode(), 0);
    // The update's own last word: its new client's proof of start.
    QCOMPARE(readFile(handoffPath()), QByteArray("started"));
    const QString differences = treeDifferences(m_new, tree(installPath()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
}

void tst_Interruption::clientHandsOverToRecovery_data()
{
    QTest::addColumn<bool>("clientFirst");
    QTest::newRow("started with the session while the login recovery runs") << false;
    QTest::newRow("started first, the recovery started through the library") << true;
}

// The tool, which deletes the old version first, is killed once the new client is unpacked; a
// client that starts with the session runs from the half-updated installation and uses the
// library. It hands over to the recovery and quits, the old installation is back exactly, and the
// client that the recovery starts again reads that the update was interrupted and put right.
void tst_Interruption::clientHandsOverToRecovery()
{
    QFETCH(bool, clientFirst);
    QJsonArray steps = deleteFirstSteps();
    steps.insert(3, step("out", "Unpacked\n"));
    steps.insert(4, QJsonObject{ { "sleep", 60000 } });
    killRunDuringTool(steps, "Unpacked\n");
    if (QTest::currentTestFailed())
        return;
    QVERIFY(QFileInfo::exists(installPath("plugins/voice.so")));
    QCOMPARE(readFile(handoffPath()), QByteArray("continue"));
    const QStringList entry = loginCommand();
    QCOMPARE(entry.size(), 3);

    QProcessEnvironment session = environment();
    session.insert("QUORVANTA_FAKE_CLIENT_RESUME", UPDATER_BINARY);
    session.insert("QUORVANTA_FAKE_CLIENT_TAKE_FAILURE", handoffPath());
    QProcess login;
    if (!clientFirst) {
        login.setProcessEnvironment(session);
        login.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        login.start(entry.first(), entry.mid(1));
        QVERIFY(login.waitForStarted());
        m_started << login.processId();
    }
    QProcess client;
    client.setProcessEnvironment(session);
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(installPath(m_clientName), {});
    QVERIFY(client.waitForStarted());
    m_started << client.processId();
    QVERIFY(ended(client, 30000));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 0);
    QCOMPARE(client.readAllStandardOutput(), QByteArray("fake_client: handed over to the recovery, exiting\n"));
    const QString starts = m_dir->filePath("client-starts");
    QCOMPARE(readRecords(starts).size(), 1);
    QVERIFY(readRecords(starts).first().value("resumed").toBool());

    // Started again by the recovery once the installation is back.
    QTRY_COMPARE_WITH_TIMEOUT(readRecords(starts).size(), 2, 60000);
    const QJsonObject restarted = readRecords(starts).at(1);
    QCOMPARE(toStringList(restarted.value("arguments")), QStringList{ "--restarted" });
    QCOMPARE(restarted.value("lastFailure").toString().toUtf8(),
             failureRecord(withInterruptedLog(RecoveredText)).mid(int(qstrlen("error\n"))));
    if (!clientFirst) {
        QVERIFY(ended(login, 30000));
        QCOMPARE(login.exitCode(), 0);
    }
    QVERIFY(X11Driver::windows(X11Driver::ErrorTitle).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(journalPath()), 10000);
    const QByteArray log = readFile(logPath());
    QVERIFY2(log.contains("The running client handed over to the recovery.\n"), log.right(3000).constData());
    const QString differences = treeDifferences(m_old, tree(installPath()), true);
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    // A refused second recovery registers the entry again; it finds nothing to do and goes.
    if (!QDir(autostartPath()).entryList(QDir::Files).isEmpty())
        QVERIFY(runAtLogin(loginCommand()));
    QVERIFY(QDir(autostartPath()).entryList(QDir::Files).isEmpty());
    QVERIFY(QDir(stateDir()).entryList({ "*.journal" }, QDir::Files).isEmpty());
}

// A recovery killed during its restore recorded its kept folder and the interrupted run's last
// sign of life in the journal; the next one goes on with both, so the user's files are in one
// folder that the record names, and what the first one kept stays kept.
void tst_Interruption::recoveryContinuesKeptFolder()
{
    killRunDuringTool();
    if (QTest::currentTestFailed())
        return;
    // What the killed recovery left: its kept folder with one of the user's files, named in the
    // journal with the last sign of life it saw.
    const qint64 lastSign = QFileInfo(journalPath()).lastModified().toMSecsSinceEpoch();
    const QString firstKept = QDir(stateDir()).filePath("Quorvanta-update-kept-first");
    QVERIFY(writeFile(firstKept + "/profile/history.db", "kept by the first recovery"));
    QJsonObject journal = QJsonDocument::fromJson(readFile(journalPath())).object();
    journal.insert("kept", firstKept);
    journal.insert("lastSignOfLife", QString::number(lastSign));
    QVERIFY(writeFile(journalPath(), QJsonDocument(journal).toJson()));
    // Later than the sign of life, by the status-change time that no one can set back.
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentMSecsSinceEpoch() > lastSign + 2500, 10000);
    QVERIFY(writeFile(installPath("data/file-1000.dat"), "the user's own"));

    QVERIFY2(runAtLogin(loginCommand()), qPrintable(readFile(logPath()).right(3000)));
    const QString differences = treeDifferences(m_old, tree(installPath()), true);
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    QCOMPARE(QDir(stateDir()).entryList({ "Quorvanta-update-kept-*" }, QDir::Dirs), QStringList{ "Quorvanta-update-kept-first" });
    QCOMPARE(readFile(firstKept + "/profile/history.db"), QByteArray("kept by the first recovery"));
    QCOMPARE(readFile(firstKept + "/data/file-1000.dat"), QByteArray("the user's own"));
    const QString keptText = QStringLiteral("Изменённые после прерванного обновления файлы сохранены в %1.").arg(firstKept);
    QCOMPARE(readFile(handoffPath()), failureRecord(withInterruptedLog(RecoveredText + "\n\n" + keptText)));
}

// The disk of the handoff file fills while the tool runs, and the tool fails: the failure still
// reaches the client, through the room the updater reserved when the client handed over.
void tst_Interruption::handoffDiskFull()
{
    if (::geteuid() != 0)
        QFAIL("needs root for its small tmpfs");
    m_handoffDir = m_dir->filePath("handoff-disk");
    QVERIFY(QDir().mkpath(m_handoffDir));
    QVERIFY(runs("mount", { "-t", "tmpfs", "-o", "size=1m", "tmpfs", m_handoffDir }));
    const auto unmount = qScopeGuard([this] { runs("umount", { m_handoffDir }); });
    writeScenario({ run(updateSteps(5), 1) });
    ClientStandIn client(handoffPath());
    QProcess update;
    startUpdater(update, true);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("changed data/file-3.dat"), 30000);
    QFile filler(m_handoffDir + "/filler");
    QVERIFY(filler.open(QIODevice::WriteOnly));
    const QByteArray block(4096, 'x');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    filler.close();
    QVERIFY(!writeFile(m_handoffDir + "/probe", "x") || QFileInfo(m_handoffDir + "/probe").size() == 0);
    QTRY_VERIFY_WITH_TIMEOUT(update.state() == QProcess::NotRunning
                                     || !X11Driver::windows(X11Driver::ErrorTitle).isEmpty(), 120000);
    QVERIFY(update.state() != QProcess::NotRunning);
    X11Driver::finishFailedRun(update);
    QCOMPARE(readFile(handoffPath()), failureRecord(ToolFailedText));
    // Nothing of the reserve is left.
    QCOMPARE(QDir(m_handoffDir).entryList({ "handoff.reserve-*" }, QDir::Files), QStringList());
}

void tst_Interruption::loginRecoveryWaitsForOwnClient_data()
{
    QTest::addColumn<bool>("own");
    QTest::newRow("a client of another installation") << false;
    QTest::newRow("this installation's client") << true;
}

// A login recovery runs no tool: only a copy of the client that runs from its own installation
// can hold the files it puts back. It waits for that one, and comes again at the next login when
// it stays; one of another installation with the same name does not hold it up.
void tst_Interruption::loginRecoveryWaitsForOwnClient()
{
    QFETCH(bool, own);
    killRunDuringTool();
    if (QTest::currentTestFailed())
        return;
    const QString program = own ? installPath(m_clientName) : m_dir->filePath("other/" + m_clientName);
    if (!own) {
        QVERIFY(QDir().mkpath(m_dir->filePath("other")));
        QVERIFY(QFile::copy(FAKE_CLIENT, program));
    }
    QProcess client;
    QProcessEnvironment environment = this->environment();
    environment.insert("QUORVANTA_FAKE_CLIENT_STAY_MS", "-1");
    environment.insert("QUORVANTA_FAKE_CLIENT_RECORD", m_dir->filePath("other-client"));
    client.setProcessEnvironment(environment);
    client.start(program, {});
    QVERIFY(client.waitForStarted());
    m_started << client.processId();
    const auto stop = qScopeGuard([&client] {
        client.kill();
        client.waitForFinished(5000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_dir->filePath("other-client")), 10000);

    const QStringList entry = loginCommand();
    // As Windows does with its RunOnce value: the entry is gone before it runs.
    for (const QString &name : QDir(autostartPath()).entryList(QDir::Files))
        QVERIFY(QFile::remove(QDir(autostartPath()).filePath(name)));
    QElapsedTimer timer;
    timer.start();
    const bool recovered = runAtLogin(entry);
    QCOMPARE(recovered, !own);
    if (own) {
        const QByteArray log = readFile(logPath());
        QVERIFY2(log.contains("running client PIDs: " + QByteArray::number(client.processId())), log.constData());
        // Offered the handover, which a client without the library does not answer.
        QVERIFY2(log.contains("The running client did not answer the handover.\n"), log.constData());
        const QString text = QStringLiteral("Quorvanta ещё запущен. Закройте все его окна, включая тестовую версию, и "
                                            "повторите обновление. Процессы: %1. Когда Quorvanta будет закрыт, "
                                            "прерванное обновление завершится при следующем входе в систему или "
                                            "запуске Quorvanta.")
                                     .arg(client.processId());
        QCOMPARE(readFile(handoffPath()), failureRecord(withInterruptedLog(text)));
        // Still the way back, and still asked for at the next login.
        QVERIFY(QFileInfo::exists(journalPath()));
        QCOMPARE(loginCommand().size(), 3);
        return;
    }
    QVERIFY2(timer.elapsed() < 25000, qPrintable(QString::number(timer.elapsed())));
    const QString differences = treeDifferences(m_old, tree(installPath()), true);
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    QCOMPARE(client.state(), QProcess::Running);
}

void tst_Interruption::recoveryKilledAtRecords_data()
{
    QTest::addColumn<QString>("killAt");
    QTest::newRow("before the record") << "rename:/handoff";
    QTest::newRow("after the record") << "rename:/handoff:after";
    QTest::newRow("before the journal's removal") << "unlink:.journal";
    QTest::newRow("after the journal's removal") << "unlink:.journal:after";
    QTest::newRow("after the login entry's removal") << "unlink:quorvanta-updater-recover-:after";
    QTest::newRow("at the copy's removal") << "unlink:/Quorvanta-updater-";
}

// The login recovery is killed at each of its record operations. Whatever it left, the client
// does not read success while nothing is left to put it right: either the handoff file holds the
// failure, or the journal and its login entry are still there; the next login then ends it.
void tst_Interruption::recoveryKilledAtRecords()
{
    QFETCH(QString, killAt);
    killRunDuringTool();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(readFile(handoffPath()), QByteArray("continue"));
    const QStringList entry = loginCommand();
    QCOMPARE(entry.size(), 3);

    QProcess killed;
    QProcessEnvironment environment = this->environment();
    environment.insert("LD_PRELOAD", KILL_AT_CALL);
    environment.insert("QUORVANTA_KILL_AT", killAt);
    killed.setProcessEnvironment(environment);
    killed.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    killed.start(entry.first(), entry.mid(1));
    QVERIFY(killed.waitForStarted());
    m_started << killed.processId();
    QVERIFY(ended(killed, 120000));
    QCOMPARE(killed.exitStatus(), QProcess::CrashExit);

    const auto entryLeft = [this] { return !QDir(autostartPath()).entryList(QDir::Files).isEmpty(); };
    const bool wayBack = QFileInfo::exists(journalPath()) && entryLeft();
    const QByteArray record = readFile(handoffPath());
    QVERIFY2(record.startsWith("error\n") || wayBack, record.constData());
    if (wayBack)
        QVERIFY2(runAtLogin(loginCommand()), qPrintable(readFile(logPath()).right(3000)));
    const QString differences = treeDifferences(m_old, tree(installPath()), true);
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    QVERIFY2(readFile(handoffPath()).startsWith("error\n" + RecoveredText.toUtf8()), readFile(handoffPath()).constData());
    QVERIFY(!QFileInfo::exists(journalPath()));
    // Whatever the kill left of the entry finds nothing to do at the next login, and goes.
    if (entryLeft())
        QVERIFY(runAtLogin(loginCommand()));
    QVERIFY(QDir(autostartPath()).entryList(QDir::Files).isEmpty());
}

void tst_Interruption::killRunDuringTool(const QJsonArray &steps, const QByteArray &marker)
{
    writeScenario({ run(steps.isEmpty() ? updateSteps(5) : steps, 0) });
    ClientStandIn client(handoffPath());
    QProcess first;
    startUpdater(first, true);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains(marker), 60000);
    first.kill();
    QVERIFY(first.waitForFinished(5000));
    QVERIFY(waitFor([&] { return processGone(lastToolPid()); }, 5000));
}

QTEST_GUILESS_MAIN(tst_Interruption)
#include "tst_interruption.moc"
