// The real updater binary in a real X server against the real Qt Installer Framework maintenance
// tool: installations made by an offline installer, repositories made by repogen (ifw_data makes
// them once per build). Each case ends with exactly the old installation or exactly the new one,
// entry by entry: type, mode and bytes (a link's target), except that the tool's own bookkeeping
// files, which name the run's paths and times, are compared with a reference made in another run
// by type and mode only.
//
// The kill table prints its seeds; QUORVANTA_KILL_SEED=<seed> replays one round.
#include "update_test_support.h"
#include "x11_driver.h"

#include <quorvanta/update_check.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

const QString NewVersion = QStringLiteral("2.0.0");
const QString InterruptedText = QStringLiteral("Обновление прервано: программа обновления завершается.");
const QString RecoveredText = QStringLiteral("Обновление было прервано; установка восстановлена.");
const QString CancelledText = QStringLiteral(
        "Обновление отменено: осталась работающая копия Quorvanta. Закройте все окна приложения, "
        "включая тестовую версию, и повторите обновление.");
constexpr int KillRounds = 20;

// The entries the tool rewrites on every run with the paths and times of that run.
bool bookkeeping(const QString &path)
{
    static const QRegularExpression files(QStringLiteral(
            "^(InstallationLog\\.txt|maintenancetool\\.dat|maintenancetool\\.ini|network\\.xml|installerResources/.*)$"));
    return files.match(path).hasMatch();
}

// What differs; with byModeOnly the bookkeeping entries count by type and mode alone.
QString treeDifferences(const QMap<QString, QByteArray> &expected, const QMap<QString, QByteArray> &actual,
                        bool byModeOnly)
{
    QStringList lines;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!actual.contains(it.key())) {
            lines << "missing: " + it.key();
            continue;
        }
        QByteArray want = it.value();
        QByteArray have = actual.value(it.key());
        if (byModeOnly && bookkeeping(it.key())) {
            want = want.left(want.indexOf(' '));
            have = have.left(have.indexOf(' '));
        }
        if (want != have)
            lines << "differs: " + it.key() + " (" + QString::fromLatin1(want.left(6)) + " -> " + QString::fromLatin1(have.left(6)) + ')';
    }
    for (auto it = actual.cbegin(); it != actual.cend(); ++it) {
        if (!expected.contains(it.key()))
            lines << "unexpected: " + it.key();
    }
    if (lines.size() > 12)
        lines = lines.mid(0, 12) << QStringLiteral("... %1 in all").arg(lines.size());
    return lines.join(QLatin1Char('\n'));
}

// The process IDs of the children of pid, from every thread.
QList<qint64> childProcesses(qint64 pid)
{
    QList<qint64> result;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        for (const QByteArray &child : readFile(tasks + '/' + task + "/children").split(' ')) {
            const qint64 id = child.trimmed().toLongLong();
            if (id > 0)
                result << id;
        }
    }
    return result;
}

// Splits the Exec value of a desktop entry into the program and its arguments, as a session
// does: the string escapes first, then quoting with double quotes and backslashes; "%%" is a
// percent sign, other field codes stand for nothing here.
QStringList execArguments(const QString &value)
{
    QString unescaped;
    for (int i = 0; i < value.size(); ++i) {
        if (value.at(i) == QLatin1Char('\\') && i + 1 < value.size()) {
            const QChar next = value.at(++i);
            if (next == QLatin1Char('s'))
                unescaped += QLatin1Char(' ');
            else if (next == QLatin1Char('n'))
                unescaped += QLatin1Char('\n');
            else if (next == QLatin1Char('t'))
                unescaped += QLatin1Char('\t');
            else if (next == QLatin1Char('r'))
                unescaped += QLatin1Char('\r');
            else if (next == QLatin1Char('\\'))
                unescaped += QStringLiteral("\\\\");
            else
                unescaped += QLatin1Char('\\') + QString(next);
        } else {
            unescaped += value.at(i);
        }
    }
    QStringList arguments;
    QString current;
    bool inArgument = false;
    bool quoted = false;
    for (int i = 0; i < unescaped.size(); ++i) {
        const QChar c = unescaped.at(i);
        if (quoted) {
            if (c == QLatin1Char('\\') && i + 1 < unescaped.size()) {
                current += unescaped.at(++i);
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                current += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
            inArgument = true;
        } else if (c == QLatin1Char(' ')) {
            if (inArgument)
                arguments << current;
            current.clear();
            inArgument = false;
        } else if (c == QLatin1Char('%') && i + 1 < unescaped.size()) {
            if (unescaped.at(++i) == QLatin1Char('%')) {
                current += c;
                inArgument = true;
            }
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument)
        arguments << current;
    return arguments;
}

enum class Kill { Tool, Updater };

} // namespace

// After a failed check in a helper: the case ends there (the QTRY waits would end at once).
#define RETURN_IF_FAILED()                                                                         \
    do {                                                                                           \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

class tst_Ifw : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void update();
    void forcedUpdate();
    void brokenRepository();
    void unreachableRepository();
    void clientCopyStaysOpen_data();
    void clientCopyStaysOpen();
    void toolKilledMidUnpack();
    void updaterKilledClientDeleted_data();
    void updaterKilledClientDeleted();
    void endRequestedMidUnpack();
    void alreadyUpdated();
    void newVersionDoesNotStart_data();
    void newVersionDoesNotStart();
    void killedDuringStartCheck_data();
    void killedDuringStartCheck();
    void killTable_data();
    void killTable();
    void checkUpdates_data();
    void checkUpdates();

private:
    void newCase(const QString &templateName);
    QProcessEnvironment environment() const;
    void startUpdater(QProcess &updater, const QString &repository);
    bool finished(QProcess &updater, int timeoutMs = 180000);
    void dismissFailure(QProcess &updater);
    QString runLoginEntry(QProcess &recovery);
    void checkTree(const QMap<QString, QByteArray> &expected, bool byModeOnly);
    void checkOld() { checkTree(m_old, false); }
    void checkNew(const QString &reference = QString())
    {
        checkTree(tree(m_data + '/' + (reference.isEmpty() ? m_template + "/new" : reference)), true);
    }
    void waitForUnpack(QProcess &updater);
    qint64 toolPid(QProcess &updater) const;
    QString repository(const QString &name) const
    {
        return QUrl::fromLocalFile(m_data + "/repositories/" + name).toString();
    }
    QString installPath(const QString &relative = QString()) const
    {
        return relative.isEmpty() ? m_dir->filePath("install") : m_dir->filePath("install/" + relative);
    }
    QString clientPath() const { return installPath(m_clientName); }
    QString tempPath() const { return m_dir->filePath("tmp"); }
    // The installation's log in the updater's state directory, below the case's XDG_STATE_HOME.
    QString logPath() const { return installationLogIn(stateDirIn(m_dir->filePath("state"))); }
    QString handoffPath() const { return m_dir->filePath("handoff"); }
    QByteArray log() const { return readFile(logPath()); }
    QList<QJsonObject> clientStarts() const { return readRecords(m_dir->filePath("client-starts")); }
    QByteArray failureRecord(const QString &message) const
    {
        return "error\n" + message.toUtf8() + "\n\nЛог: " + logPath().toUtf8();
    }
    int toolRuns() const { return int(log().count("] Arguments: ")); }
    QString diagnosis() const
    {
        return "\nhandoff: " + QString::fromUtf8(readFile(handoffPath())) + "\nclient starts: "
                + QString::number(clientStarts().size()) + "\nclients by that name:" + sameNamedClients()
                + "\nlog:\n" + QString::fromUtf8(log().right(4000));
    }
    // Every updater counts a process of the client's file name as a copy of the client, whatever
    // its directory: one of another case would hold this case's restart back.
    QString sameNamedClients() const;

    QString m_data;
    QString m_clientName;
    QString m_template;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ClientStandIn> m_client;
    QMap<QString, QByteArray> m_old;
    QList<qint64> m_started;
    // How the clients that the updaters start begin (the stand-in's start mode).
    QString m_clientStart;
};

void tst_Ifw::initTestCase()
{
    QVERIFY(!qEnvironmentVariableIsEmpty("DISPLAY"));
    // The entry tst_ifw:data makes the data before the cases; a suite run alone makes it here.
    QProcess data;
    data.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    data.start(IFW_DATA, { IFW_DIR, FAKE_CLIENT, IFW_DATA_DIR });
    QVERIFY(data.waitForFinished(600000));
    QCOMPARE(data.exitCode(), 0);
    m_data = QString::fromUtf8(data.readAllStandardOutput()).trimmed();
    m_clientName = QString::fromUtf8(readFile(m_data + "/client-name"));
    QVERIFY(m_clientName.startsWith("Quorvanta-"));
}

void tst_Ifw::init()
{
    newCase("small");
}

// A case of its own: a fresh directory with a copy of the template's old installation.
void tst_Ifw::newCase(const QString &templateName)
{
    m_client.reset();
    m_clientStart = "confirm";
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_template = templateName;
    for (const char *dir : { "tmp", "home", "config", "cache" })
        QVERIFY(QDir().mkpath(m_dir->filePath(dir)));
    QVERIFY(makePrivateDir(m_dir->filePath("runtime")));
    QProcess cp;
    cp.start("cp", { "-a", m_data + '/' + templateName + "/old", installPath() });
    QVERIFY(cp.waitForFinished(120000));
    QCOMPARE(cp.exitCode(), 0);
    m_old = tree(installPath());
    QVERIFY(m_old.contains(m_clientName));
}

void tst_Ifw::cleanup()
{
    m_client.reset();
    if (!m_dir)
        return;
    const QByteArray marker = "QUORVANTA_FAKE_CLIENT_RECORD=" + m_dir->filePath("client-starts").toUtf8();
    for (qint64 pid : std::as_const(m_started))
        killLeftover(pid, marker);
    m_started.clear();
    for (const QJsonObject &start : clientStarts())
        killLeftover(start.value("pid").toInteger(), marker);
    m_dir.reset();
}

QProcessEnvironment tst_Ifw::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", tempPath());
    environment.insert("XDG_RUNTIME_DIR", m_dir->filePath("runtime"));
    // The tool keeps caches and settings below the home directory; the login entry goes below
    // the configuration directory.
    environment.insert("HOME", m_dir->filePath("home"));
    environment.insert("XDG_CONFIG_HOME", m_dir->filePath("config"));
    environment.insert("XDG_STATE_HOME", m_dir->filePath("state"));
    environment.insert("XDG_CACHE_HOME", m_dir->filePath("cache"));
    environment.insert("QUORVANTA_FAKE_CLIENT_RECORD", m_dir->filePath("client-starts"));
    environment.insert("QUORVANTA_FAKE_CLIENT_START", m_clientStart);
    environment.insert("QUORVANTA_FAKE_CLIENT_START_HANDOFF", handoffPath());
    // The tool's archive code takes file names in the locale's encoding.
    environment.insert("LC_ALL", "C.UTF-8");
    for (const char *name : { "QUORVANTA_FAKE_CLIENT_UPDATER", "QUORVANTA_FAKE_CLIENT_STAY_MS",
                              "QUORVANTA_FAKE_CLIENT_TAKE_FAILURE", "QT_QPA_PLATFORM" })
        environment.remove(name);
    return environment;
}

// As the client starts it, with a handoff that this test answers for the client.
void tst_Ifw::startUpdater(QProcess &updater, const QString &repository)
{
    m_client = std::make_unique<ClientStandIn>(handoffPath());
    updater.setProcessEnvironment(environment());
    updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    updater.start(UPDATER_BINARY, { "--maintenance-tool", installPath("maintenancetool"),
                                    "--repository", repository, "--application", clientPath(),
                                    "--working-directory", installPath(), "--handoff-file",
                                    handoffPath(), "--expected-version", NewVersion,
                                    "--application-argument", "--restarted" });
    QVERIFY(updater.waitForStarted());
    m_started << updater.processId();
}

// True when the run ended by itself; false when it shows its failure, which is then dismissed.
bool tst_Ifw::finished(QProcess &updater, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (updater.state() != QProcess::NotRunning && X11Driver::windows(X11Driver::ErrorTitle).isEmpty()) {
        if (deadline.hasExpired()) {
            qWarning("the updater neither ended nor showed a failure");
            return false;
        }
        QTest::qWait(100);
    }
    if (updater.state() == QProcess::NotRunning)
        return updater.exitStatus() == QProcess::NormalExit && updater.exitCode() == 0;
    dismissFailure(updater);
    return false;
}

// The session at the next login runs the one entry's command; returns the entry's path.
QString tst_Ifw::runLoginEntry(QProcess &recovery)
{
    const QStringList entries = QDir(m_dir->filePath("config/autostart")).entryList({ "*.desktop" }, QDir::Files);
    if (entries.size() != 1) {
        QTest::qFail(qPrintable(QStringLiteral("%1 login entries").arg(entries.size())), __FILE__, __LINE__);
        return QString();
    }
    const QString entry = m_dir->filePath("config/autostart/" + entries.first());
    QString exec;
    bool inGroup = false;
    for (const QString &line : QString::fromUtf8(readFile(entry)).split('\n')) {
        if (line.startsWith('['))
            inGroup = line.trimmed() == "[Desktop Entry]";
        else if (inGroup && line.startsWith("Exec="))
            exec = line.mid(5);
    }
    const QStringList command = execArguments(exec);
    if (!command.contains("--recover")) {
        QTest::qFail(qPrintable("no --recover in " + exec), __FILE__, __LINE__);
        return entry;
    }
    recovery.setProcessEnvironment(environment());
    recovery.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    recovery.start(command.first(), command.mid(1));
    if (!recovery.waitForStarted())
        QTest::qFail("the recovery did not start", __FILE__, __LINE__);
    m_started << recovery.processId();
    return entry;
}

void tst_Ifw::dismissFailure(QProcess &updater)
{
    X11Driver::finishFailedRun(updater);
}

QString tst_Ifw::sameNamedClients() const
{
    QString found;
    const QList<qint64> pids = processesWhere(
            [this](const QString &executable) { return QFileInfo(executable).fileName() == m_clientName; });
    for (qint64 pid : pids)
        found += QStringLiteral(" %1 %2").arg(pid).arg(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget());
    return found.isEmpty() ? QStringLiteral(" none") : found;
}

void tst_Ifw::checkTree(const QMap<QString, QByteArray> &expected, bool byModeOnly)
{
    const QString differences = treeDifferences(expected, tree(installPath()), byModeOnly);
    QVERIFY2(differences.isEmpty(), qPrintable(differences + diagnosis()));
}

qint64 tst_Ifw::toolPid(QProcess &updater) const
{
    const QString tool = QFileInfo(installPath("maintenancetool")).canonicalFilePath();
    for (qint64 child : childProcesses(updater.processId())) {
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(child)).symLinkTarget() == tool)
            return child;
    }
    return 0;
}

// Until the tool is in the middle of unpacking the large variant's new version: the old files are
// deleted, and the first of the new ones (the small archive of added/) are there while the big
// archives are still being unpacked.
void tst_Ifw::waitForUnpack(QProcess &updater)
{
    QDeadlineTimer deadline(120000);
    while (!log().contains("Unpacking components...")) {
        QVERIFY2(!deadline.hasExpired() && updater.state() == QProcess::Running,
                 qPrintable("the tool never unpacked" + diagnosis()));
        QTest::qWait(1);
    }
    while (!QFileInfo::exists(installPath("added/file-0.dat"))) {
        QVERIFY2(!deadline.hasExpired() && updater.state() == QProcess::Running,
                 qPrintable("the tool unpacked nothing" + diagnosis()));
    }
    QVERIFY2(!log().contains("Update finished!"), qPrintable("the tool had finished" + diagnosis()));
}

// 1.0.0 to 2.0.0: files added, removed and changed, a mode changed; the client is started again.
void tst_Ifw::update()
{
    QProcess updater;
    startUpdater(updater, repository("update"));
    QVERIFY2(finished(updater), qPrintable(diagnosis()));
    checkNew();
    RETURN_IF_FAILED();
    QCOMPARE(toolRuns(), 1);
    QVERIFY(log().contains("Components updated successfully."));
    // The new client proved its start.
    QCOMPARE(readFile(handoffPath()), QByteArray("started"));
    QVERIFY2(log().contains("Client confirmed its start.\n"), qPrintable(diagnosis()));
    QTRY_VERIFY2_WITH_TIMEOUT(clientStarts().size() == 1, qPrintable(diagnosis()), 10000);
    QCOMPARE(toStringList(clientStarts().first().value("arguments")), QStringList{ "--restarted" });
    QCOMPARE(clientStarts().first().value("workingDirectory").toString(), installPath());
}

// A forced component goes first: the tool exits with 6, and its second run updates the rest.
void tst_Ifw::forcedUpdate()
{
    QProcess updater;
    startUpdater(updater, repository("forced"));
    QVERIFY2(finished(updater), qPrintable(diagnosis()));
    checkNew("small/forced-new");
    RETURN_IF_FAILED();
    QCOMPARE(toolRuns(), 2);
    const QByteArray log = this->log();
    QVERIFY(log.contains("Essential components updated successfully."));
    QVERIFY(log.contains("Essential components updated; running the maintenance tool again.\n"));
    QVERIFY(log.indexOf("Essential components updated; running") < log.lastIndexOf("] Arguments: "));
    QTRY_VERIFY2_WITH_TIMEOUT(clientStarts().size() == 1, qPrintable(diagnosis()), 10000);
}

// The repository names an archive that is not there: the tool gives up before it touches the
// installation, which stays exactly as it was.
void tst_Ifw::brokenRepository()
{
    QProcess updater;
    startUpdater(updater, repository("missing-archive"));
    QVERIFY(!finished(updater));
    QCOMPARE(readFile(handoffPath()), failureRecord("Maintenance tool завершился с кодом 1."));
    QVERIFY(log().contains("Cannot download archive"));
    checkOld();
    RETURN_IF_FAILED();
    QTRY_VERIFY2_WITH_TIMEOUT(clientStarts().size() == 1, qPrintable(diagnosis()), 10000);
}

// Nobody listens at the repository's address: the tool says "No updates available." and exits
// with 3, and the expected version is not installed.
void tst_Ifw::unreachableRepository()
{
    QProcess updater;
    startUpdater(updater, "http://127.0.0.1:1/quorvanta");
    QVERIFY(!finished(updater));
    QCOMPARE(readFile(handoffPath()), failureRecord("Maintenance tool завершился с кодом 3."));
    QVERIFY(log().contains("No updates available."));
    checkOld();
    RETURN_IF_FAILED();
    QTRY_VERIFY2_WITH_TIMEOUT(clientStarts().size() == 1, qPrintable(diagnosis()), 10000);
}

void tst_Ifw::clientCopyStaysOpen_data()
{
    QTest::addColumn<bool>("fromStart");
    QTest::newRow("beforeUpdate") << true;
    QTest::newRow("duringBackup") << false;
}

// A copy of the client from the installation stays open. From the start, the updater waits for
// it and gives up; opened once the updater's wait has passed, the tool itself finds it and
// cancels. Either way the installation is the old one and no second copy is started.
void tst_Ifw::clientCopyStaysOpen()
{
    QFETCH(bool, fromStart);
    QProcess copy;
    QProcessEnvironment copyEnvironment = environment();
    copyEnvironment.insert("QUORVANTA_FAKE_CLIENT_STAY_MS", "-1");
    copyEnvironment.insert("QUORVANTA_FAKE_CLIENT_RECORD", m_dir->filePath("copy-starts"));
    copy.setProcessEnvironment(copyEnvironment);
    copy.setWorkingDirectory(installPath());
    const auto startCopy = [&] {
        copy.start(clientPath(), {});
        QVERIFY(copy.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(readRecords(m_dir->filePath("copy-starts")).size(), 1, 10000);
    };
    if (fromStart)
        startCopy();
    RETURN_IF_FAILED();

    QProcess updater;
    startUpdater(updater, repository("update"));
    if (!fromStart) {
        // Once the backup has begun, the updater's own wait is over; the real tool deletes the
        // client soon after the backup is done, so the copy starts before that.
        const QDir state(stateDirIn(m_dir->filePath("state")));
        QTRY_VERIFY_WITH_TIMEOUT(!state.entryList({ "Quorvanta-update-backup-*" }, QDir::Dirs).isEmpty(),
                                 60000);
        startCopy();
        RETURN_IF_FAILED();
    }
    const QString box = X11Driver::waitForWindow(X11Driver::ErrorTitle, 90000);
    QVERIFY2(!box.isEmpty(), qPrintable("no error message box" + diagnosis()));
    if (fromStart) {
        QCOMPARE(readFile(handoffPath()),
                 failureRecord(QStringLiteral("Quorvanta ещё запущен. Закройте все его окна, включая "
                                              "тестовую версию, и повторите обновление. Процессы: %1.")
                                       .arg(copy.processId())));
        QCOMPARE(toolRuns(), 0);
    } else {
        QCOMPARE(readFile(handoffPath()), failureRecord(CancelledText));
        QVERIFY(log().contains("stopProcessesForUpdates"));
        QVERIFY(log().contains("Update aborted!"));
    }
    checkOld();
    RETURN_IF_FAILED();
    dismissFailure(updater);
    QVERIFY(clientStarts().isEmpty());
    copy.kill();
    QVERIFY(copy.waitForFinished(10000));
}

// The tool is killed while it unpacks, after it has deleted the old files: the updater puts back
// exactly the old installation, and nothing of the new one stays.
void tst_Ifw::toolKilledMidUnpack()
{
    newCase("large");
    RETURN_IF_FAILED();
    QProcess updater;
    startUpdater(updater, repository("large"));
    waitForUnpack(updater);
    RETURN_IF_FAILED();
    const qint64 tool = toolPid(updater);
    QVERIFY(tool > 0);
    QCOMPARE(::kill(pid_t(tool), SIGKILL), 0);
    const QString box = X11Driver::waitForWindow(X11Driver::ErrorTitle, 120000);
    QVERIFY2(!box.isEmpty(), qPrintable("no error message box" + diagnosis()));
    QCOMPARE(readFile(handoffPath()),
             failureRecord(QStringLiteral("Maintenance tool аварийно завершился (сигнал %1).").arg(SIGKILL)));
    checkOld();
    RETURN_IF_FAILED();
    dismissFailure(updater);
    QTRY_VERIFY2_WITH_TIMEOUT(clientStarts().size() == 1, qPrintable(diagnosis()), 10000);
}

void tst_Ifw::updaterKilledClientDeleted_data()
{
    QTest::addColumn<bool>("login");
    QTest::newRow("nextStart") << false;
    QTest::newRow("loginEntry") << true;
}

// The updater is killed once the tool has deleted the client: nothing is left that could start
// an updater. The installation comes back at the next start of the updater, which then updates
// it, and through the login entry that the run registered, which only restores it.
void tst_Ifw::updaterKilledClientDeleted()
{
    QFETCH(bool, login);
    newCase("large");
    RETURN_IF_FAILED();
    QProcess first;
    startUpdater(first, repository("large"));
    QTRY_VERIFY_WITH_TIMEOUT(log().contains("Installation backup created."), 120000);
    QDeadlineTimer deadline(120000);
    while (QFileInfo::exists(clientPath())) {
        QVERIFY2(!deadline.hasExpired() && first.state() == QProcess::Running,
                 qPrintable("the client was never deleted" + diagnosis()));
    }
    QCOMPARE(::kill(pid_t(first.processId()), SIGKILL), 0);
    QVERIFY(first.waitForFinished(10000));
    QVERIFY2(!QFileInfo::exists(clientPath()), "the tool had put the client back already");

    if (!login) {
        QProcess second;
        startUpdater(second, repository("large"));
        QVERIFY2(finished(second), qPrintable(diagnosis()));
        QVERIFY(log().contains("Interrupted update found; installation restored from "));
        checkNew();
        RETURN_IF_FAILED();
        QTRY_VERIFY2_WITH_TIMEOUT(clientStarts().size() == 1, qPrintable(diagnosis()), 10000);
        QVERIFY(QDir(m_dir->filePath("config/autostart")).entryList(QDir::Files).isEmpty());
        return;
    }

    QProcess recovery;
    const QString entry = runLoginEntry(recovery);
    RETURN_IF_FAILED();
    QVERIFY2(finished(recovery), qPrintable(diagnosis()));
    checkOld();
    RETURN_IF_FAILED();
    QVERIFY2(readFile(handoffPath()).startsWith("error\n" + RecoveredText.toUtf8()), qPrintable(diagnosis()));
    QTRY_VERIFY2_WITH_TIMEOUT(clientStarts().size() == 1, qPrintable(diagnosis()), 10000);
    QVERIFY(!QFileInfo::exists(entry));
}

// SIGTERM while the tool unpacks: the tool is ended, the old installation comes back exactly, the
// client learns why, and the updater ends by itself.
void tst_Ifw::endRequestedMidUnpack()
{
    newCase("large");
    RETURN_IF_FAILED();
    QProcess updater;
    startUpdater(updater, repository("large"));
    waitForUnpack(updater);
    RETURN_IF_FAILED();
    QCOMPARE(::kill(pid_t(updater.processId()), SIGTERM), 0);
    QTRY_COMPARE_WITH_TIMEOUT(updater.state(), QProcess::NotRunning, 60000);
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), 0);
    QCOMPARE(readFile(handoffPath()), failureRecord(InterruptedText));
    checkOld();
    RETURN_IF_FAILED();
    QVERIFY(clientStarts().isEmpty());
}

// The update has happened already (an earlier run's updater was killed after its tool had
// finished, say): the tool says "No updates available." and exits with 3, and with the expected
// version installed that is a success.
void tst_Ifw::alreadyUpdated()
{
    QProcess first;
    startUpdater(first, repository("update"));
    QVERIFY2(finished(first), qPrintable(diagnosis()));
    QTRY_VERIFY2_WITH_TIMEOUT(clientStarts().size() == 1, qPrintable(diagnosis()), 10000);

    QProcess second;
    startUpdater(second, repository("update"));
    QVERIFY2(finished(second), qPrintable(diagnosis()));
    const QByteArray log = this->log();
    QVERIFY(log.contains("No updates available."));
    QVERIFY2(log.contains("No update needed: version 2.0.0 is installed."), log.constData());
    QCOMPARE(readFile(handoffPath()), QByteArray("started"));
    checkNew();
    RETURN_IF_FAILED();
    QTRY_VERIFY2_WITH_TIMEOUT(clientStarts().size() == 2, qPrintable(diagnosis()), 10000);
}

void tst_Ifw::newVersionDoesNotStart_data()
{
    QTest::addColumn<QString>("repository");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<int>("starts"); // of the client in all: the new one, then the old one again
    QTest::newRow("corruptArchive") << "corrupt-archive" << "файл клиента пуст" << 1;
    QTest::newRow("exitsWith1") << "start-fails" << "код 1" << 2;
    QTest::newRow("crashes") << "start-crashes" << "сигнал 11" << 2;
}

// The tool succeeds and components.xml names 2.0.0, but its client does not start: the old
// installation comes back exactly, its client is started, and the record says why.
void tst_Ifw::newVersionDoesNotStart()
{
    QFETCH(QString, repository);
    QFETCH(QString, cause);
    QFETCH(int, starts);
    QProcess updater;
    startUpdater(updater, this->repository(repository));
    const QString box = X11Driver::waitForWindow(X11Driver::ErrorTitle, 120000);
    QVERIFY2(!box.isEmpty(), qPrintable("no error message box" + diagnosis()));
    QCOMPARE(readFile(handoffPath()),
             failureRecord(QStringLiteral("Новая версия 2.0.0 не запустилась (%1); восстановлена версия 1.0.0.")
                                   .arg(cause)));
    QVERIFY(log().contains("Components updated successfully."));
    checkOld();
    RETURN_IF_FAILED();
    dismissFailure(updater);
    QTRY_VERIFY2_WITH_TIMEOUT(clientStarts().size() == starts, qPrintable(diagnosis()), 10000);
    QCOMPARE(toStringList(clientStarts().last().value("arguments")), QStringList{ "--restarted" });
    QVERIFY2(log().endsWith("Client started (PID " + QByteArray::number(clientStarts().last().value("pid").toInteger())
                            + ").\n"),
             qPrintable(diagnosis()));
}

void tst_Ifw::killedDuringStartCheck_data()
{
    QTest::addColumn<bool>("login");
    QTest::newRow("nextStart") << false;
    QTest::newRow("loginEntry") << true;
}

// The updater is killed while the new client, which never confirms, runs: the new version is in
// place and nothing had failed. The next updater keeps it, and so does the login entry.
void tst_Ifw::killedDuringStartCheck()
{
    QFETCH(bool, login);
    m_clientStart = "stay";
    QProcess first;
    startUpdater(first, repository("update"));
    QTRY_VERIFY2_WITH_TIMEOUT(log().contains("waiting for the proof that it starts.\n"), qPrintable(diagnosis()), 120000);
    QCOMPARE(::kill(pid_t(first.processId()), SIGKILL), 0);
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(readFile(handoffPath()), QByteArray("starting"));
    // The session that ran it ends, and the client with it.
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 1, 10000);
    ::kill(pid_t(clientStarts().first().value("pid").toInteger()), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(processGone(clientStarts().first().value("pid").toInteger()), 10000);
    m_clientStart = "confirm";

    const QDir state(stateDirIn(m_dir->filePath("state")));
    if (login) {
        QProcess recovery;
        runLoginEntry(recovery);
        RETURN_IF_FAILED();
        QVERIFY2(finished(recovery), qPrintable(diagnosis()));
        QVERIFY2(log().contains("Recovery finished: the update is kept.\n"), qPrintable(diagnosis()));
        // Nothing was said to the client, and nothing started.
        QCOMPARE(readFile(handoffPath()), QByteArray("starting"));
        QCOMPARE(clientStarts().size(), 1);
        QVERIFY(QDir(m_dir->filePath("config/autostart")).entryList(QDir::Files).isEmpty());
    } else {
        QProcess second;
        startUpdater(second, repository("update"));
        QVERIFY2(finished(second), qPrintable(diagnosis()));
        QVERIFY2(log().contains("No update needed: version 2.0.0 is installed."), qPrintable(diagnosis()));
        QCOMPARE(readFile(handoffPath()), QByteArray("started"));
    }
    QVERIFY2(log().contains("its start was not confirmed. The new version is kept.\n"), qPrintable(diagnosis()));
    checkNew();
    RETURN_IF_FAILED();
    QCOMPARE(state.entryList({ "*.journal", "Quorvanta-update-backup-*", "Quorvanta-updater-*" },
                             QDir::AllEntries | QDir::Hidden),
             QStringList());
}

namespace {

quint32 baseSeed()
{
    static const quint32 seed = QRandomGenerator::global()->generate();
    return seed;
}

} // namespace

void tst_Ifw::killTable_data()
{
    QTest::addColumn<quint32>("seed");
    bool ok = false;
    const quint32 replay = qEnvironmentVariable("QUORVANTA_KILL_SEED").toUInt(&ok);
    if (ok) {
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(replay))) << replay;
        return;
    }
    for (int i = 0; i < KillRounds; ++i) {
        const quint32 seed = baseSeed() + quint32(i);
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
    }
}

// One round: the tool or the updater is killed at a random moment of the tool's run. A killed tool
// leaves the old installation, exactly; then, or after a killed updater, the next updater ends
// with exactly the new one.
void tst_Ifw::killTable()
{
    QFETCH(quint32, seed);
    newCase("large");
    RETURN_IF_FAILED();
    QRandomGenerator random(seed);
    const Kill victim = random.bounded(2) == 0 ? Kill::Tool : Kill::Updater;
    // A random moment after a random mark of the tool's run: its download, the start of its delete
    // window (which takes about 2 s with a display), the client's deletion near its end, and the
    // unpacking (about 0.2 s). Some kills come after the tool has ended.
    static const char *const Marks[] = { "download", "deleting", "client deleted", "unpacking" };
    const int mark = random.bounded(4);
    const int delayMs = random.bounded(400);

    QProcess first;
    startUpdater(first, repository("large"));
    QDeadlineTimer deadline(120000);
    qint64 tool = 0;
    while (!log().contains("Downloading packages...") || (tool = toolPid(first)) == 0) {
        QVERIFY2(!deadline.hasExpired() && first.state() == QProcess::Running,
                 qPrintable("the tool never downloaded" + diagnosis()));
        QTest::qWait(1);
    }
    const auto reached = [&] {
        switch (mark) {
        case 1: return log().contains("Removing deselected components...");
        case 2: return !QFileInfo::exists(clientPath());
        case 3: return log().contains("Unpacking components...");
        default: return true;
        }
    };
    while (!reached() && !processGone(tool)) {
        QVERIFY2(!deadline.hasExpired(), qPrintable("the tool stopped" + diagnosis()));
        if (mark != 2)
            QTest::qWait(1);
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < delayMs && first.state() == QProcess::Running && !processGone(tool))
        QTest::qWait(1);
    const bool toolDone = processGone(tool);
    const bool clientGone = !QFileInfo::exists(clientPath());
    // Never a process ID that may have been given to another process meanwhile.
    if (victim == Kill::Tool && !toolDone)
        ::kill(pid_t(tool), SIGKILL);
    else if (victim == Kill::Updater && first.state() == QProcess::Running)
        ::kill(pid_t(first.processId()), SIGKILL);
    const bool unpacking = log().contains("Unpacking components...");
    qInfo("seed %u: killed the %s %lld ms after the %s mark%s%s%s", seed,
          victim == Kill::Tool ? "tool" : "updater", qint64(timer.elapsed()), Marks[mark],
          toolDone ? ", after the tool had ended" : "", clientGone ? ", the client deleted" : "",
          unpacking ? ", unpacking" : "");

    if (victim == Kill::Tool) {
        const bool updated = finished(first);
        if (!updated && !toolDone)
            checkOld();
        RETURN_IF_FAILED();
    } else {
        QVERIFY(first.waitForFinished(10000));
    }
    QTRY_VERIFY_WITH_TIMEOUT(processGone(tool), 10000);

    QProcess second;
    startUpdater(second, repository("large"));
    QVERIFY2(finished(second), qPrintable(diagnosis()));
    checkNew();
}

void tst_Ifw::checkUpdates_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("repository");
    QTest::addColumn<int>("status");
    QTest::newRow("update") << "small/old" << repository("update") << int(Quorvanta::UpdateCheckResult::Available);
    // Only the client's package counts; the forced runtime update is not the client's.
    QTest::newRow("forced runtime too") << "small/old" << repository("forced")
                                        << int(Quorvanta::UpdateCheckResult::Available);
    QTest::newRow("none") << "small/new" << repository("update") << int(Quorvanta::UpdateCheckResult::None);
    QTest::newRow("unreachable") << "small/old" << QStringLiteral("http://127.0.0.1:1/quorvanta")
                                 << int(Quorvanta::UpdateCheckResult::Failed);
}

// The library's check against the real tool: what it offers, read from what the tool prints, and
// the installation left as it was.
void tst_Ifw::checkUpdates()
{
    QFETCH(QString, installed);
    QFETCH(QString, repository);
    QFETCH(int, status);
    if (installed != m_template + "/old") {
        QVERIFY(QDir(installPath()).removeRecursively());
        QProcess cp;
        cp.start("cp", { "-a", m_data + '/' + installed, installPath() });
        QVERIFY(cp.waitForFinished(120000));
        QCOMPARE(cp.exitCode(), 0);
        m_old = tree(installPath());
    }
    // The tool inherits this process's environment: its caches and settings go into the case's.
    const QProcessEnvironment environment = this->environment();
    for (const char *name : { "HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "TMPDIR", "LC_ALL" })
        qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());

    Quorvanta::UpdateCheck::Options options;
    options.maintenanceTool = installPath("maintenancetool");
    options.repository = repository;
    Quorvanta::UpdateCheck check(options);
    QList<Quorvanta::UpdateCheckResult> results;
    connect(&check, &Quorvanta::UpdateCheck::finished, this,
            [&results](const Quorvanta::UpdateCheckResult &result) { results << result; });
    check.start();
    QVERIFY(check.isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 120000);
    QVERIFY(!check.isRunning());
    const Quorvanta::UpdateCheckResult result = results.first();
    QVERIFY2(int(result.status) == status, qPrintable(result.error + '\n' + QString::fromUtf8(result.output)));
    switch (result.status) {
    case Quorvanta::UpdateCheckResult::Available:
        QCOMPARE(result.updates.size(), 1);
        QCOMPARE(result.updates.first().id, QStringLiteral("com.trelvinox.murmurnet"));
        QCOMPARE(result.updates.first().version, NewVersion);
        QVERIFY(!result.updates.first().name.isEmpty());
        QVERIFY2(result.updates.first().size > 0, qPrintable(QString::number(result.updates.first().size)));
        QVERIFY(result.error.isEmpty());
        break;
    case Quorvanta::UpdateCheckResult::None:
        QVERIFY(result.updates.isEmpty());
        QVERIFY(result.error.isEmpty());
        break;
    case Quorvanta::UpdateCheckResult::Failed:
        QVERIFY(result.updates.isEmpty());
        QCOMPARE(result.error, QStringLiteral("Maintenance tool завершился с кодом 1."));
        QVERIFY2(result.output.contains("127.0.0.1:1"), result.output.constData());
        break;
    }
    // Asked, not installed: the tool's bookkeeping may be rewritten, nothing else.
    checkTree(m_old, true);
}

QTEST_GUILESS_MAIN(tst_Ifw)
#include "tst_ifw.moc"
