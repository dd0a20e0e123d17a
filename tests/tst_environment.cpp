// The real updater binary in a real X server, in a hostile or broken environment: two executables
// of one installation starting their updaters at once, and, as an unprivileged user (through
// setpriv, since root passes every permission check), a temporary directory it may not write and
// a shared one where another user planted a file at the log's name.
#include "update_test_support.h"
#include "x11_driver.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

const QString Repository = QStringLiteral("https://updates.example/quorvanta");
const QString LockText = QStringLiteral("Обновление этой установки уже выполняется.");
const QString TempDirText = QStringLiteral("Не удалось создать временный каталог обновления.");

// The updater whose command line names handoffFile, 0 when none runs (any more).
qint64 updaterWith(const QString &handoffFile)
{
    const QByteArray argument = QFile::encodeName(handoffFile);
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        const QList<QByteArray> arguments =
                readFile(QStringLiteral("/proc/%1/cmdline").arg(entry)).split('\0');
        if (arguments.contains(argument) && !arguments.isEmpty()
            && arguments.first() == UPDATER_BINARY) {
            return pid;
        }
    }
    return 0;
}

struct Identity
{
    uid_t uid = 0;
    gid_t gid = 0;
};

Identity nobody()
{
    const passwd *entry = ::getpwnam("nobody");
    return entry ? Identity{ entry->pw_uid, entry->pw_gid } : Identity{};
}

bool giveTo(const QString &path, const Identity &owner, mode_t mode)
{
    const QByteArray name = QFile::encodeName(path);
    return ::chown(name.constData(), owner.uid, owner.gid) == 0 && ::chmod(name.constData(), mode) == 0;
}

// The tree below path, path included, for the unprivileged user.
bool giveTreeTo(const QString &path, const Identity &owner)
{
    bool ok = giveTo(path, owner, 0755);
    QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        ok = ok && giveTo(entry, owner, it.fileInfo().isDir() || it.fileInfo().isExecutable() ? 0755 : 0644);
    }
    return ok;
}

} // namespace

class tst_Environment : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void twoExecutablesOfOneInstallation();
    void unwritableTempDir();
    void foreignLogInSharedTempDir();

private:
    QProcessEnvironment environment(const QString &records) const;
    QStringList updaterArguments(const QString &handoff) const;
    void writeScenario(int exitCode, int sleepMs = 0);
    bool prepareUnprivileged();
    void startUnprivileged(QProcess &updater, const QString &handoff);
    QString installPath(const QString &relative = QString()) const
    {
        return relative.isEmpty() ? m_dir->filePath("install") : m_dir->filePath("install/" + relative);
    }
    QString tempPath() const { return m_dir->filePath("tmp"); }
    QStringList leftInTemp() const
    {
        QStringList left = QDir(tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        left.sort();
        return left;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_clientName;
    // The programs as the updater is given them: copies that nobody may run once the run is
    // unprivileged, since the build tree may lie where only root can enter.
    QString m_updater;
    QString m_tool;
    QList<qint64> m_detached;
};

void tst_Environment::init()
{
    QVERIFY(!qEnvironmentVariableIsEmpty("DISPLAY"));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(tempPath()));
    QVERIFY(makePrivateDir(m_dir->filePath("runtime")));
    m_updater = QStringLiteral(UPDATER_BINARY);
    m_tool = QStringLiteral(FAKE_TOOL);
    m_clientName = uniqueClientName();
    QVERIFY(QDir().mkpath(installPath()));
    QVERIFY(QFile::copy(FAKE_CLIENT, installPath(m_clientName)));
    QVERIFY(writeFile(installPath("lib/core.dat"), "core 1.0.0"));
    QVERIFY(writeFile(installPath("components.xml"), componentsXml("1.0.0")));
}

void tst_Environment::cleanup()
{
    // Updaters that the clients started and a failed check left running.
    const QByteArray marker = "QUORVANTA_FAKE_TOOL_SCENARIO=" + m_dir->filePath("scenario.json").toUtf8();
    for (qint64 pid : std::as_const(m_detached))
        killLeftover(pid, marker);
    m_detached.clear();
    m_dir.reset();
}

// The stand-ins' records go to records, which the user running them must be able to write.
QProcessEnvironment tst_Environment::environment(const QString &records) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", tempPath());
    environment.insert("XDG_RUNTIME_DIR", m_dir->filePath("runtime"));
    environment.insert("QUORVANTA_FAKE_TOOL_SCENARIO", m_dir->filePath("scenario.json"));
    environment.insert("QUORVANTA_FAKE_TOOL_RECORD", records + "/tool-runs");
    environment.insert("QUORVANTA_FAKE_CLIENT_RECORD", records + "/client-starts");
    environment.remove("QUORVANTA_FAKE_CLIENT_UPDATER");
    environment.remove("QT_QPA_PLATFORM");
    return environment;
}

QStringList tst_Environment::updaterArguments(const QString &handoff) const
{
    return { "--maintenance-tool", m_tool, "--repository", Repository, "--application",
             installPath(m_clientName), "--working-directory", installPath(), "--handoff-file",
             handoff, "--application-argument", "--restarted" };
}

void tst_Environment::writeScenario(int exitCode, int sleepMs)
{
    const QJsonArray steps{
        QJsonObject{ { "out", "Fetching meta information from remote repositories...\n" } },
        QJsonObject{ { "write", "lib/core.dat" }, { "content", "core 1.1.0" } },
        QJsonObject{ { "sleep", sleepMs } },
        QJsonObject{ { "version", "1.1.0" } },
    };
    const QJsonObject run{ { "steps", steps }, { "exit", exitCode } };
    QVERIFY(writeFile(m_dir->filePath("scenario.json"),
                      QJsonDocument(QJsonObject{ { "runs", QJsonArray{ run } } }).toJson()));
}

void tst_Environment::twoExecutablesOfOneInstallation()
{
    // The client and a test version of it, both in the installation, each install the update
    // as the real client does, at the same moment.
    const QString testClient = installPath(m_clientName + "-test");
    QVERIFY(QFile::copy(FAKE_CLIENT, testClient));
    writeScenario(0, 1500);

    // Each client keeps its handoff file in its own application data directory, so the test
    // knows where to look; the updaters are found by that file on their command lines.
    QProcess clients[2];
    const QString executables[2] = { installPath(m_clientName), testClient };
    for (int i = 0; i < 2; ++i) {
        QProcessEnvironment environment = this->environment(m_dir->path());
        environment.insert("XDG_DATA_HOME", m_dir->filePath(QString("data-%1").arg(i)));
        environment.insert("QUORVANTA_FAKE_CLIENT_UPDATER", UPDATER_BINARY);
        environment.insert("QUORVANTA_FAKE_CLIENT_TOOL", FAKE_TOOL);
        environment.insert("QUORVANTA_FAKE_CLIENT_REPOSITORY", Repository);
        clients[i].setProcessEnvironment(environment);
        clients[i].setWorkingDirectory(installPath());
        clients[i].setProgram(executables[i]);
    }
    clients[0].start();
    clients[1].start();
    qint64 pids[2] = {};
    QString handoffs[2];
    QString failures[2];
    for (int i = 0; i < 2; ++i) {
        QVERIFY(clients[i].waitForStarted());
        QVERIFY(clients[i].waitForFinished(30000));
        const QRegularExpressionMatch match =
                QRegularExpression("starting the updater, handoff file (.+)\n")
                        .match(QString::fromUtf8(clients[i].readAllStandardOutput()));
        QVERIFY(match.hasMatch());
        handoffs[i] = match.captured(1);
        pids[i] = updaterWith(handoffs[i]);
        QVERIFY2(pids[i] > 0, qPrintable("no updater runs with " + handoffs[i]));
        m_detached << pids[i];
        failures[i] = QString::fromUtf8(clients[i].readAllStandardError());
    }

    // One updater got the installation; its client confirmed and exited. The other was refused,
    // and its client was told why, with the log named.
    const int winner = clients[0].exitCode() == 0 ? 0 : 1;
    QCOMPARE(clients[winner].exitCode(), 0);
    QCOMPARE(clients[1 - winner].exitCode(), 1);
    QCOMPARE(readFile(handoffs[winner]), QByteArray("continue"));
    // The log is the winner's: the refusal names none.
    QCOMPARE(failures[1 - winner], "fake_client: the update failed: " + LockText + "\n");

    // The refused updater's message goes away as the user dismisses it, then its window.
    const QString box = X11Driver::waitForWindow(X11Driver::ErrorTitle, 20000);
    QVERIFY2(!box.isEmpty(), "no error message box");
    X11Driver::pressKey(box, "Return");
    QDeadlineTimer deadline(30000);
    while (!processGone(pids[1 - winner]) && !deadline.hasExpired()) {
        for (const QString &window : X11Driver::windows(X11Driver::WindowTitle))
            X11Driver::pressKey(window, "Escape");
        QTest::qWait(200);
    }
    QVERIFY(processGone(pids[1 - winner]));

    // The update ran once, and its updater restarted the client and quit.
    QTRY_VERIFY_WITH_TIMEOUT(processGone(pids[winner]), 30000);
    QCOMPARE(readRecords(m_dir->filePath("tool-runs")).size(), 1);
    const QList<QJsonObject> starts = readRecords(m_dir->filePath("client-starts"));
    QCOMPARE(starts.size(), 3);
    QCOMPARE(toStringList(starts.last().value("arguments")), QStringList());
    QCOMPARE(readFile(installPath("lib/core.dat")), QByteArray("core 1.1.0"));
    QCOMPARE(leftInTemp(), QStringList{ "Quorvanta-update.log" });
}

// The sandbox for an unprivileged updater: it may enter everything, write its own runtime,
// home, records and handoff directories, and own the installation.
bool tst_Environment::prepareUnprivileged()
{
    const Identity user = nobody();
    if (user.uid == 0 || ::geteuid() != 0)
        return false;
    for (const char *dir : { "home", "records", "client", "bin" }) {
        if (!QDir().mkpath(m_dir->filePath(dir)))
            return false;
    }
    m_updater = m_dir->filePath("bin/updater_helper");
    m_tool = m_dir->filePath("bin/maintenancetool");
    if (!QFile::copy(UPDATER_BINARY, m_updater) || !QFile::copy(FAKE_TOOL, m_tool)
        || !giveTo(m_dir->filePath("bin"), Identity{ 0, 0 }, 0755)
        || !giveTo(m_updater, Identity{ 0, 0 }, 0755) || !giveTo(m_tool, Identity{ 0, 0 }, 0755)) {
        return false;
    }
    return giveTo(m_dir->path(), Identity{ 0, 0 }, 0755) && giveTo(m_dir->filePath("runtime"), user, 0700)
            && giveTo(m_dir->filePath("home"), user, 0700) && giveTo(m_dir->filePath("records"), user, 0755)
            && giveTo(m_dir->filePath("client"), user, 0755) && giveTreeTo(installPath(), user);
}

void tst_Environment::startUnprivileged(QProcess &updater, const QString &handoff)
{
    QProcessEnvironment environment = this->environment(m_dir->filePath("records"));
    environment.insert("HOME", m_dir->filePath("home"));
    // The login entry goes where this user may write, as in a session of its own.
    environment.insert("XDG_CONFIG_HOME", m_dir->filePath("home/.config"));
    updater.setProcessEnvironment(environment);
    updater.setWorkingDirectory(m_dir->filePath("home"));
    updater.start("setpriv", QStringList{ "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                          m_updater } + updaterArguments(handoff));
    QVERIFY(updater.waitForStarted());
}

void tst_Environment::unwritableTempDir()
{
    // Root's own temporary directory, which the user may enter and read but not write.
    QVERIFY(prepareUnprivileged());
    QVERIFY(giveTo(tempPath(), Identity{ 0, 0 }, 0755));
    writeScenario(0);
    const QMap<QString, FileState> before = snapshot(installPath());
    const QStringList topLevel = QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    QProcess updater;
    startUnprivileged(updater, m_dir->filePath("client/handoff"));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(m_dir->filePath("client/handoff")).startsWith("error\n"), 20000);
    // No log could be written, so none is named.
    QCOMPARE(readFile(m_dir->filePath("client/handoff")), "error\n" + TempDirText.toUtf8());
    X11Driver::finishFailedRun(updater);

    // Nothing was made anywhere: not in the temporary directory, the installation or beside them.
    QVERIFY(leftInTemp().isEmpty());
    QCOMPARE(snapshot(installPath()), before);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), topLevel);
    QVERIFY(readRecords(m_dir->filePath("records/tool-runs")).isEmpty());
    QVERIFY(readRecords(m_dir->filePath("records/client-starts")).isEmpty());
}

void tst_Environment::foreignLogInSharedTempDir()
{
    // A shared sticky temporary directory, where root, the other user here, planted a file that
    // anyone may write under the log's name.
    QVERIFY(prepareUnprivileged());
    QVERIFY(giveTo(tempPath(), Identity{ 0, 0 }, 01777));
    const QString planted = QDir(tempPath()).filePath("Quorvanta-update.log");
    QVERIFY(writeFile(planted, "planted by another user\n"));
    QVERIFY(giveTo(planted, Identity{ 0, 0 }, 0666));
    struct stat plantedBefore;
    QCOMPARE(::stat(QFile::encodeName(planted).constData(), &plantedBefore), 0);
    writeScenario(1);
    const QMap<QString, FileState> before = snapshot(installPath());

    QProcess updater;
    startUnprivileged(updater, m_dir->filePath("client/handoff"));
    // Answered in place, so that the file stays the user's as when the client itself answers.
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_dir->filePath("client/handoff")), QByteArray("ready"), 20000);
    QVERIFY(writeFile(m_dir->filePath("client/handoff"), "continue"));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(m_dir->filePath("client/handoff")).startsWith("error\n"), 30000);

    // The log went to a new file of the user's own, and the failure names that file.
    const QStringList logs = QDir(tempPath()).entryList({ "Quorvanta-update-??????.log" }, QDir::Files);
    QCOMPARE(logs.size(), 1);
    const QString log = QDir(tempPath()).filePath(logs.first());
    QCOMPARE(readFile(m_dir->filePath("client/handoff")),
             "error\nMaintenance tool завершился с кодом 1.\n\nЛог: " + log.toUtf8());
    struct stat status;
    QCOMPARE(::stat(QFile::encodeName(log).constData(), &status), 0);
    QCOMPARE(status.st_uid, nobody().uid);
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    QCOMPARE(readFile(log), "Repository: " + Repository.toUtf8()
                     + "\nInstallation backup created.\n"
                       "Fetching meta information from remote repositories...\n"
                       "\nUpdate error: Maintenance tool завершился с кодом 1.\n");
    QCOMPARE(snapshot(installPath()), before);
    X11Driver::finishFailedRun(updater);
    QTRY_COMPARE_WITH_TIMEOUT(readRecords(m_dir->filePath("records/client-starts")).size(), 1, 10000);

    // Not a byte reached the planted file.
    struct stat plantedAfter;
    QCOMPARE(::stat(QFile::encodeName(planted).constData(), &plantedAfter), 0);
    QCOMPARE(readFile(planted), QByteArray("planted by another user\n"));
    QCOMPARE(plantedAfter.st_uid, uid_t(0));
    QCOMPARE(plantedAfter.st_mode, plantedBefore.st_mode);
    QCOMPARE(plantedAfter.st_mtim.tv_sec, plantedBefore.st_mtim.tv_sec);
    QCOMPARE(plantedAfter.st_mtim.tv_nsec, plantedBefore.st_mtim.tv_nsec);
    QCOMPARE(leftInTemp(), (QStringList{ logs.first(), "Quorvanta-update.log" }));
}

QTEST_GUILESS_MAIN(tst_Environment)
#include "tst_environment.moc"
