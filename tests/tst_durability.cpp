// The real updater binary in a real X server, on a disk that records the order in which things
// reach it (tests/fixtures/sync_order.cpp): in every path that removes the journal (a successful
// update, a failed one after its restore, the recovery of an interrupted update at a normal start
// and through --recover) the installation's file system is synced, and the log says so, before the
// journal goes; the journal's removal is synced with its directory before the backup goes. Then
// the same path once more on a disk whose sync of the installation fails there: the journal and
// the backup stay, the failure is reported, and the next updater puts the installation back.
#include "update_identity.h"
#include "desktop_entry.h"
#include "update_test_support.h"
#include "x11_driver.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace TestSupport;

namespace {

const QString Repository = QStringLiteral("https://updates.example/quorvanta");
const QByteArray NotFlushedText = "Не удалось записать установку на диск: ";
constexpr int TreeFiles = 200;

QJsonObject step(const char *key, const QJsonValue &value)
{
    return QJsonObject{ { QLatin1String(key), value } };
}

// Rewrites count files, sleepMs apart, removes a directory, adds a file and installs 1.1.0.
QJsonObject toolRun(int exitCode, int sleepMs = 0, int count = 50)
{
    const QJsonArray steps{
        step("out", "Updating\n"),
        QJsonObject{ { "writeMany", "data/file-%1.dat" }, { "count", count },
                     { "content", "new content" }, { "sleepMs", sleepMs } },
        step("delete", "docs"),
        QJsonObject{ { "write", "lib/added.dat" }, { "content", "added" } },
        step("version", "1.1.0"),
        step("out", "Components updated successfully.\n"),
    };
    return QJsonObject{ { "steps", steps }, { "exit", exitCode } };
}

// One recorded call: "<pid> <call> <path>".
struct Event
{
    qint64 pid = 0;
    QString call;
    QString path;
};

QList<Event> readEvents(const QString &file)
{
    QList<Event> events;
    for (const QByteArray &line : readFile(file).split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() < 2)
            continue;
        events.append({ parts.at(0).toLongLong(), QString::fromUtf8(parts.at(1)),
                        QString::fromUtf8(line.mid(parts.at(0).size() + parts.at(1).size() + 2)) });
    }
    return events;
}

enum class Path { Success, FailureAfterRestore, RecoveryAtStart, RecoverOption };

} // namespace

class tst_Durability : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void success() { checkPath(Path::Success); }
    void failureAfterRestore() { checkPath(Path::FailureAfterRestore); }
    void recoveryAtStart() { checkPath(Path::RecoveryAtStart); }
    void recoverOption() { checkPath(Path::RecoverOption); }

private:
    void checkPath(Path path);
    // Runs the path up to the run under test, which runs on the recording disk (with its sync of
    // the installation failing from the failFrom-th call on, when failFrom is not 0); returns the
    // process ID of that run, 0 on failure.
    qint64 runPath(Path path, int failFrom, bool expectFailure);
    // What is wrong with the order of the events of process pid; empty when nothing is.
    QString orderFault(const QList<Event> &events, qint64 pid, Path path) const;
    bool directorySyncedAfter(const QList<Event> &events, int at, qint64 pid) const;
    QString manifestSyncedBefore(const QList<Event> &events, int at, qint64 pid) const;
    void reset();
    void writeTree(const QString &root);
    QProcessEnvironment environment() const;
    QProcessEnvironment recordingEnvironment(int failFrom) const;
    QStringList arguments() const;
    bool start(QProcess &process, const QProcessEnvironment &environment, const QStringList &command);
    void killDuringTool();
    QStringList loginCommand() const;

    QString installPath() const { return canonical(m_dir->filePath("install")); }
    QString stateDir() const { return canonical(stateDirIn(m_dir->filePath("state"))); }
    QString stateFile(const QString &suffix) const
    {
        QString error;
        const QString key = UpdateIdentity::key(installPath(), error);
        return key.isEmpty() ? QString() : QDir(stateDir()).filePath("Quorvanta-update-" + key + suffix);
    }
    QString journalPath() const { return stateFile(".journal"); }
    QString logPath() const { return stateFile(".log"); }
    QString recordPath() const { return m_dir->filePath("sync-record"); }
    static QString canonical(const QString &path)
    {
        const QString resolved = QFileInfo(path).canonicalFilePath();
        return resolved.isEmpty() ? path : resolved;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_clientName;
    QMap<QString, QByteArray> m_old;
    QList<qint64> m_started;
};

void tst_Durability::initTestCase()
{
    QVERIFY(!qEnvironmentVariableIsEmpty("DISPLAY"));
}

void tst_Durability::init()
{
    m_clientName = uniqueClientName();
    reset();
}

void tst_Durability::cleanup()
{
    const QByteArray marker = "QUORVANTA_FAKE_TOOL_SCENARIO=" + m_dir->filePath("scenario.json").toUtf8();
    for (qint64 pid : std::as_const(m_started))
        killLeftover(pid, marker);
    m_started.clear();
    for (const QJsonObject &record : readRecords(m_dir->filePath("tool-runs")))
        killLeftover(record.value("pid").toInteger(), marker);
    m_dir.reset();
}

// A fresh sandbox with the old installation.
void tst_Durability::reset()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(m_dir->filePath("tmp")));
    QVERIFY(makePrivateDir(m_dir->filePath("tmp/runtime")));
    writeTree(m_dir->filePath("install"));
    m_old = tree(installPath());
}

void tst_Durability::writeTree(const QString &root)
{
    QVERIFY(QDir().mkpath(root));
    QVERIFY(QFile::copy(FAKE_CLIENT, root + '/' + m_clientName));
    for (int i = 0; i < TreeFiles; ++i)
        QVERIFY(writeFile(root + QStringLiteral("/data/file-%1.dat").arg(i), QByteArray(1024 + i, char('a' + i % 26))));
    QVERIFY(writeFile(root + "/docs/guide.txt", "guide"));
    QVERIFY(writeFile(root + "/components.xml", componentsXml("1.0.0")));
}

QProcessEnvironment tst_Durability::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", m_dir->filePath("tmp"));
    environment.insert("XDG_STATE_HOME", m_dir->filePath("state"));
    environment.insert("XDG_RUNTIME_DIR", m_dir->filePath("tmp/runtime"));
    environment.insert("XDG_CONFIG_HOME", m_dir->filePath("config"));
    environment.insert("QUORVANTA_FAKE_TOOL_SCENARIO", m_dir->filePath("scenario.json"));
    environment.insert("QUORVANTA_FAKE_TOOL_RECORD", m_dir->filePath("tool-runs"));
    environment.insert("QUORVANTA_FAKE_CLIENT_RECORD", m_dir->filePath("client-starts"));
    environment.remove("QUORVANTA_FAKE_CLIENT_UPDATER");
    environment.remove("QT_QPA_PLATFORM");
    return environment;
}

QProcessEnvironment tst_Durability::recordingEnvironment(int failFrom) const
{
    QProcessEnvironment environment = this->environment();
    environment.insert("LD_PRELOAD", SYNC_ORDER);
    environment.insert("QUORVANTA_SYNC_RECORD", recordPath());
    environment.insert("QUORVANTA_SYNC_SCOPE", canonical(m_dir->path()));
    if (failFrom > 0) {
        environment.insert("QUORVANTA_SYNC_FAIL", installPath());
        environment.insert("QUORVANTA_SYNC_FAIL_FROM", QString::number(failFrom));
    }
    return environment;
}

bool tst_Durability::start(QProcess &process, const QProcessEnvironment &environment,
                           const QStringList &command)
{
    process.setProcessEnvironment(environment);
    // What the updater says on standard error (Qt's own fatal errors) shows in the test output.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(command.first(), command.mid(1));
    if (!process.waitForStarted()) {
        qWarning("%s did not start: %s", qPrintable(command.first()), qPrintable(process.errorString()));
        return false;
    }
    m_started << process.processId();
    return true;
}

QStringList tst_Durability::arguments() const
{
    return { "--maintenance-tool", FAKE_TOOL, "--repository", Repository,
             "--application", installPath() + '/' + m_clientName,
             "--working-directory", installPath(), "--expected-version", "1.1.0" };
}

// An updater killed while its tool rewrites the installation: a journal, its backup and a login
// entry are left.
void tst_Durability::killDuringTool()
{
    QProcess updater;
    QVERIFY(start(updater, environment(), QStringList{ UPDATER_BINARY } + arguments()));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(logPath()).contains("changed data/file-3.dat"), 30000);
    ::kill(pid_t(updater.processId()), SIGKILL);
    QVERIFY(updater.waitForFinished(5000));
    const QList<QJsonObject> runs = readRecords(m_dir->filePath("tool-runs"));
    QVERIFY(!runs.isEmpty());
    const qint64 tool = runs.last().value("pid").toInteger();
    QTRY_VERIFY_WITH_TIMEOUT(processGone(tool), 5000);
    QVERIFY(QFileInfo::exists(journalPath()));
}

QStringList tst_Durability::loginCommand() const
{
    const QString dir = m_dir->filePath("config/autostart");
    const QStringList entries = QDir(dir).entryList({ "*.desktop" }, QDir::Files);
    QStringList command;
    QString error;
    if (entries.size() == 1)
        DesktopEntry::execArguments(readFile(QDir(dir).filePath(entries.first())), command, error);
    return command;
}

qint64 tst_Durability::runPath(Path path, int failFrom, bool expectFailure)
{
    QJsonArray runs;
    if (path == Path::RecoveryAtStart || path == Path::RecoverOption)
        runs << toolRun(0, 20) << toolRun(0);
    else
        runs << toolRun(path == Path::Success ? 0 : 1) << toolRun(0);
    if (!writeFile(m_dir->filePath("scenario.json"), QJsonDocument(QJsonObject{ { "runs", runs } }).toJson()))
        return 0;
    QStringList command = QStringList{ UPDATER_BINARY } + arguments();
    if (path == Path::RecoveryAtStart || path == Path::RecoverOption) {
        killDuringTool();
        if (QTest::currentTestFailed())
            return 0;
        if (path == Path::RecoverOption) {
            command = loginCommand();
            if (command.size() != 3) {
                qWarning("no login entry for the recovery");
                return 0;
            }
        }
    }
    QProcess updater;
    if (!start(updater, recordingEnvironment(failFrom), command))
        return 0;
    const qint64 pid = updater.processId();
    if (expectFailure) {
        X11Driver::finishFailedRun(updater);
    } else {
        [&] { QTRY_COMPARE_WITH_TIMEOUT(updater.state(), QProcess::NotRunning, 60000); }();
        if (updater.exitStatus() != QProcess::NormalExit || updater.exitCode() != 0) {
            qWarning("the updater ended with %d", updater.exitCode());
            return 0;
        }
    }
    return QTest::currentTestFailed() ? 0 : pid;
}

// The state directory is synced after event at by pid, before pid touches the journal again or
// removes anything of a backup.
bool tst_Durability::directorySyncedAfter(const QList<Event> &events, int at, qint64 pid) const
{
    const QString backup = QDir(stateDir()).filePath("Quorvanta-update-backup-");
    for (int k = at + 1; k < events.size(); ++k) {
        const Event &event = events.at(k);
        if (event.pid != pid)
            continue;
        if (event.call == "fsync" && event.path == stateDir())
            return true;
        if (event.path == journalPath() || (event.call == "unlink" && event.path.startsWith(backup)))
            return false;
    }
    return false;
}

// Each manifest that pid put into place before event at had its directory synced before that.
QString tst_Durability::manifestSyncedBefore(const QList<Event> &events, int at, qint64 pid) const
{
    for (int k = 0; k < at; ++k) {
        const Event &event = events.at(k);
        if (event.pid != pid || (event.call != "rename" && event.call != "link")
            || !event.path.endsWith("/manifest")) {
            continue;
        }
        const QString backup = QFileInfo(event.path).path();
        bool synced = false;
        for (int m = k + 1; m < at && !synced; ++m)
            synced = events.at(m).pid == pid && events.at(m).call == "fsync" && events.at(m).path == backup;
        if (!synced)
            return QStringLiteral("event %1: the journal named a backup whose manifest's name was not synced").arg(at);
    }
    return QString();
}

QString tst_Durability::orderFault(const QList<Event> &events, qint64 pid, Path path) const
{
    const QString journal = journalPath();
    const QString install = installPath();
    int removals = 0;
    int since = 0; // the last event that wrote the journal, or the start
    for (int i = 0; i < events.size(); ++i) {
        const Event &event = events.at(i);
        if (event.pid != pid)
            continue;
        if (event.call == "rename" && event.path == journal) {
            // A rewrite: the new record's data went to the disk before it took the name, the
            // rename with the directory after.
            bool dataSynced = false;
            for (int k = since; k < i && !dataSynced; ++k) {
                dataSynced = events.at(k).pid == pid && events.at(k).call == "fsync"
                        && events.at(k).path.startsWith(journal + '.');
            }
            if (!dataSynced)
                return QStringLiteral("event %1: the journal was renamed into place unsynced").arg(i);
            if (!directorySyncedAfter(events, i, pid))
                return QStringLiteral("event %1: the journal's rename was not synced with its directory").arg(i);
            // The backup it names has its manifest on the disk, by name too.
            const QString fault = manifestSyncedBefore(events, i, pid);
            if (!fault.isEmpty())
                return fault;
            since = i;
            continue;
        }
        if (event.call != "unlink" || event.path != journal)
            continue;
        ++removals;
        int synced = -1;
        int logged = -1;
        for (int k = since; k < i; ++k) {
            const Event &before = events.at(k);
            if (before.pid != pid)
                continue;
            if (before.call == "syncfs" && before.path == install)
                synced = k;
            else if (before.call == "logged" && synced >= 0)
                logged = k;
        }
        if (synced < 0 || logged < 0)
            return QStringLiteral("event %1: the journal was removed before the installation was flushed").arg(i);
        // The removal is on the disk before the backup that the journal named goes.
        if (!directorySyncedAfter(events, i, pid))
            return QStringLiteral("event %1: the journal's removal was not synced with its directory").arg(i);
        // The journal says to keep the new version ("starting", its last rewrite before this
        // removal) only once that version is on the disk: a cut before the flush must find a
        // journal that puts the old one back.
        if (path == Path::Success && removals == 1) {
            QList<int> rewrites;
            for (int k = 0; k < i; ++k) {
                if (events.at(k).pid == pid && events.at(k).call == "rename" && events.at(k).path == journal)
                    rewrites.append(k);
            }
            bool flushedFirst = false;
            for (int k = rewrites.size() >= 2 ? rewrites.at(rewrites.size() - 2) : 0;
                 !rewrites.isEmpty() && k < rewrites.last() && !flushedFirst; ++k) {
                flushedFirst = events.at(k).pid == pid && events.at(k).call == "syncfs"
                        && events.at(k).path == install;
            }
            if (!flushedFirst)
                return QStringLiteral("event %1: the journal kept the new version before it was flushed").arg(i);
        }
        since = i;
    }
    if (removals == 0)
        return QStringLiteral("the journal was never removed");
    bool logSynced = false;
    for (const Event &event : events)
        logSynced = logSynced || (event.pid == pid && event.call == "fdatasync" && event.path == logPath());
    return logSynced ? QString() : QStringLiteral("the log's data was never synced");
}

void tst_Durability::checkPath(Path path)
{
    // The order on a disk that works.
    const qint64 recorded = runPath(path, 0, path == Path::FailureAfterRestore);
    QVERIFY(recorded != 0);
    const QList<Event> events = readEvents(recordPath());
    const QByteArray log = readFile(logPath());
    QVERIFY2(log.contains("Installation flushed to disk in "), log.constData());
    const QString fault = orderFault(events, recorded, path);
    QVERIFY2(fault.isEmpty(), qPrintable(fault + "\nlog:\n" + QString::fromUtf8(log)));

    // The barrier is the last sync of the installation before the first removal of the journal;
    // on the next disk it fails there.
    int barrier = 0;
    for (const Event &event : events) {
        if (event.pid != recorded)
            continue;
        if (event.call == "logged")
            break;
        if (event.call == "syncfs" && event.path == installPath())
            ++barrier;
    }
    QVERIFY(barrier > 0);

    reset();
    const bool recovery = path == Path::RecoveryAtStart || path == Path::RecoverOption;
    QVERIFY(runPath(path, barrier, true) != 0);
    const QByteArray failedLog = readFile(logPath());
    QVERIFY2(failedLog.contains("Installation not flushed to disk: " + installPath().toUtf8()),
             failedLog.constData());
    QVERIFY2(failedLog.contains("\nUpdate error: ") && failedLog.contains(NotFlushedText), failedLog.constData());
    const QByteArray journal = readFile(journalPath());
    const QString backup = QJsonDocument::fromJson(journal).object().value("backup").toString();
    QVERIFY2(!backup.isEmpty() && QFileInfo(backup + "/manifest").isFile(), journal.constData());
    QCOMPARE(loginCommand().size(), 3);
    if (recovery)
        QCOMPARE(readRecords(m_dir->filePath("tool-runs")).size(), 1);

    // The way back that was kept works: the next updater puts the old installation back, then
    // updates it.
    QProcess next;
    QVERIFY(start(next, environment(), QStringList{ UPDATER_BINARY } + arguments()));
    QTRY_COMPARE_WITH_TIMEOUT(next.state(), QProcess::NotRunning, 60000);
    QCOMPARE(next.exitCode(), 0);
    const QByteArray nextLog = readFile(logPath());
    QVERIFY2(nextLog.contains("Interrupted update found; installation restored from "), nextLog.constData());
    QVERIFY(!QFileInfo::exists(journalPath()));
    QVERIFY(!QFileInfo::exists(backup));
    QCOMPARE(loginCommand(), QStringList());
    const QMap<QString, QByteArray> installed = tree(installPath());
    QVERIFY(installed != m_old);
    QCOMPARE(readFile(installPath() + "/lib/added.dat"), QByteArray("added"));
}

QTEST_MAIN(tst_Durability)
#include "tst_durability.moc"
