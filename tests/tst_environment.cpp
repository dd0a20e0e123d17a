// The real updater binary in a real X server, in a hostile or broken environment: two executables
// of one installation starting their updaters at once, and, as an unprivileged user (through
// setpriv, since root passes every permission check), a temporary directory it may not write and
// a shared one where another user planted links, FIFOs, locks, a journal and backups under the
// names that older updaters used there.
#include "update_test_support.h"
#include "x11_driver.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QScopeGuard>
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
    void plantedInSharedTempDir();
    void unsafeStateDir_data();
    void unsafeStateDir();
    void oneLockPerInstallation_data();
    void oneLockPerInstallation();
    void installationsDifferingInCase();

private:
    QProcessEnvironment environment(const QString &records) const;
    QStringList updaterArguments(const QString &handoff) const;
    void writeScenario(int exitCode, int sleepMs = 0);
    bool prepareUnprivileged();
    void startUnprivileged(QProcess &updater, const QString &handoff);
    void startUpdater(QProcess &updater, const QProcessEnvironment &environment,
                      const QString &installDir, const QString &handoff);
    QString installPath(const QString &relative = QString()) const
    {
        return relative.isEmpty() ? m_dir->filePath("install") : m_dir->filePath("install/" + relative);
    }
    QString tempPath() const { return m_dir->filePath("tmp"); }
    // The updater's private state directory: below XDG_STATE_HOME for root's runs, below the
    // home directory's default for the unprivileged user's.
    QString stateDir() const { return stateDirIn(m_stateHome); }
    QStringList leftInState() const
    {
        QStringList left = QDir(stateDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        left.sort();
        return left;
    }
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
    QString m_stateHome;
};

void tst_Environment::init()
{
    QVERIFY(!qEnvironmentVariableIsEmpty("DISPLAY"));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(tempPath()));
    QVERIFY(makePrivateDir(m_dir->filePath("runtime")));
    m_stateHome = m_dir->filePath("state");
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
    environment.insert("XDG_STATE_HOME", m_stateHome);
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
    QCOMPARE(leftInTemp(), QStringList());
    const QString log = installationLogIn(stateDir());
    QVERIFY(!log.isEmpty());
    QCOMPARE(leftInState(), QStringList{ QFileInfo(log).fileName() });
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
    // The default place below the user's home directory.
    m_stateHome = m_dir->filePath("home/.local/state");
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
    environment.remove("XDG_STATE_HOME");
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

namespace {

// Where an older updater kept a file of installDir in tempDir: keyed on the SHA-256 of the
// installation's case-folded canonical path.
QString legacyName(const QString &installDir, const QString &suffix)
{
    const QByteArray key = QCryptographicHash::hash(
            QFileInfo(installDir).canonicalFilePath().toCaseFolded().toUtf8(), QCryptographicHash::Sha256);
    return "Quorvanta-update-" + QString::fromLatin1(key.toHex()) + suffix;
}

// Every entry below dir as lstat sees it, read through no link and no FIFO: what a change to any
// of them would show in.
QMap<QString, QString> entriesAsPlanted(const QString &dir)
{
    QMap<QString, QString> entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat status = {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
            continue;
        entries.insert(QDir(dir).relativeFilePath(path),
                       QStringLiteral("%1 %2 %3 %4 %5.%6")
                               .arg(status.st_mode, 0, 8)
                               .arg(status.st_uid)
                               .arg(status.st_ino)
                               .arg(status.st_size)
                               .arg(status.st_mtim.tv_sec)
                               .arg(status.st_mtim.tv_nsec));
    }
    return entries;
}

} // namespace

void tst_Environment::plantedInSharedTempDir()
{
    // A shared sticky temporary directory, where root, the other user here, planted entries under
    // the names that older updaters of this installation used there: the log as a file anyone
    // may write, the journal as a link to the victim's own file, the lock as a FIFO, and backups
    // with stale locks, one with a manifest of a million lines and one whose manifest is a FIFO.
    QVERIFY(prepareUnprivileged());
    QVERIFY(giveTo(tempPath(), Identity{ 0, 0 }, 01777));
    const QDir temp(tempPath());
    const QString victim = m_dir->filePath("home/.bashrc");
    QVERIFY(writeFile(victim, "the victim's own\n"));
    QVERIFY(giveTo(victim, nobody(), 0644));
    const QString planted = temp.filePath("Quorvanta-update.log");
    QVERIFY(writeFile(planted, "planted by another user\n"));
    QVERIFY(giveTo(planted, Identity{ 0, 0 }, 0666));
    QVERIFY(QFile::link(victim, temp.filePath(legacyName(installPath(), ".journal"))));
    QCOMPARE(::mkfifo(QFile::encodeName(temp.filePath(legacyName(installPath(), ".lock"))).constData(), 0666), 0);
    QVERIFY(QDir().mkpath(temp.filePath("Quorvanta-update-backup-AbCdEf/files")));
    QVERIFY(writeFile(temp.filePath("Quorvanta-update-backup-AbCdEf.lock"), "999999\n"));
    {
        QFile manifest(temp.filePath("Quorvanta-update-backup-AbCdEf/manifest"));
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        // In the backup's own format, naming this installation.
        const QByteArray line = "f 644 0 0 0 0 0 0 0 0 lib/planted\n";
        const QByteArray head = "Quorvanta-update-backup 2 1000003 64\nroot "
                + installPath().toUtf8().toPercentEncoding("/") + "\ntime 0\n";
        QVERIFY(manifest.write(head) == head.size());
        QByteArray block;
        for (int i = 0; i < 10000; ++i)
            block += line;
        for (int i = 0; i < 100; ++i)
            QVERIFY(manifest.write(block) == block.size());
    }
    QVERIFY(QDir().mkpath(temp.filePath("Quorvanta-update-backup-FiFoFi")));
    QVERIFY(writeFile(temp.filePath("Quorvanta-update-backup-FiFoFi.lock"), "999999\n"));
    QCOMPARE(::mkfifo(QFile::encodeName(temp.filePath("Quorvanta-update-backup-FiFoFi/manifest")).constData(), 0666), 0);
    const QMap<QString, QString> plantedBefore = entriesAsPlanted(tempPath());
    const QMap<QString, FileState> homeBefore = snapshot(m_dir->filePath("home"));
    writeScenario(1);
    const QMap<QString, FileState> before = snapshot(installPath());

    QProcess updater;
    startUnprivileged(updater, m_dir->filePath("client/handoff"));
    // Answered in place, so that the file stays the user's as when the client itself answers.
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_dir->filePath("client/handoff")), QByteArray("ready"), 20000);
    QVERIFY(writeFile(m_dir->filePath("client/handoff"), "continue"));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(m_dir->filePath("client/handoff")).startsWith("error\n"), 30000);

    // The log went to the user's own state directory, and the failure names it.
    const QString log = installationLogIn(stateDir());
    QVERIFY2(!log.isEmpty(), qPrintable(leftInState().join(", ")));
    QCOMPARE(readFile(m_dir->filePath("client/handoff")),
             "error\nMaintenance tool завершился с кодом 1.\n\nЛог: " + log.toUtf8());
    struct stat status;
    QCOMPARE(::stat(QFile::encodeName(log).constData(), &status), 0);
    QCOMPARE(status.st_uid, nobody().uid);
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    QCOMPARE(::stat(QFile::encodeName(stateDir()).constData(), &status), 0);
    QCOMPARE(status.st_uid, nobody().uid);
    QCOMPARE(status.st_mode & 07777, mode_t(0700));
    // Each planted entry was judged by its owner and left alone unread, the huge manifest too.
    const QByteArray content = withFlushTimesAsN(readFile(log));
    QVERIFY2(content.startsWith("Repository: " + Repository.toUtf8() + "\n"), content.constData());
    for (const QString &name : { legacyName(installPath(), ".lock"), legacyName(installPath(), ".journal"),
                                 QStringLiteral("Quorvanta-update-backup-AbCdEf"),
                                 QStringLiteral("Quorvanta-update-backup-FiFoFi") }) {
        QVERIFY2(content.contains("Left alone, not this user's own: " + QFile::encodeName(temp.filePath(name))),
                 qPrintable(name + " in\n" + content));
    }
    QVERIFY2(content.endsWith("Fetching meta information from remote repositories...\n" + FlushedLine
                              + "\nUpdate error: Maintenance tool завершился с кодом 1.\n"),
             content.constData());
    QCOMPARE(snapshot(installPath()), before);
    X11Driver::finishFailedRun(updater);
    QTRY_COMPARE_WITH_TIMEOUT(readRecords(m_dir->filePath("records/client-starts")).size(), 1, 10000);

    // Not a byte reached what was planted or what it points to; the victim's home holds only
    // the state directory with the log.
    QCOMPARE(entriesAsPlanted(tempPath()), plantedBefore);
    QCOMPARE(readFile(planted), QByteArray("planted by another user\n"));
    QCOMPARE(readFile(victim), QByteArray("the victim's own\n"));
    QMap<QString, FileState> homeAfter = snapshot(m_dir->filePath("home"));
    QCOMPARE(homeAfter.remove(".local/state/quorvanta-updater/" + QFileInfo(log).fileName()), 1);
    QCOMPARE(homeAfter, homeBefore);
    QCOMPARE(leftInState(), QStringList{ QFileInfo(log).fileName() });
}

void tst_Environment::startUpdater(QProcess &updater, const QProcessEnvironment &environment,
                                   const QString &installDir, const QString &handoff)
{
    QStringList arguments = { "--maintenance-tool", m_tool, "--repository", Repository,
                              "--application", QDir(installDir).filePath(m_clientName),
                              "--working-directory", installDir };
    if (!handoff.isEmpty())
        arguments << "--handoff-file" << handoff;
    updater.setProcessEnvironment(environment);
    updater.start(m_updater, arguments);
    QVERIFY(updater.waitForStarted());
}

void tst_Environment::unsafeStateDir_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a link to a directory of the user's") << "link";
    QTest::newRow("owned by another user") << "foreign";
    QTest::newRow("writable by others") << "writable";
}

// The state directory is checked before anything is made: a link, another user's directory or
// one that others may write fails the run with a text that names it, and nothing changes.
void tst_Environment::unsafeStateDir()
{
    QFETCH(QString, kind);
    const QString target = m_dir->filePath("elsewhere");
    QVERIFY(makePrivateDir(target));
    QVERIFY(QDir().mkpath(m_stateHome));
    if (kind == "link") {
        QVERIFY(QFile::link(target, stateDir()));
    } else {
        QVERIFY(makePrivateDir(stateDir()));
        if (kind == "foreign")
            QVERIFY(giveTo(stateDir(), nobody(), 0700));
        else
            QVERIFY(giveTo(stateDir(), Identity{ ::geteuid(), ::getegid() }, 0777));
    }
    writeScenario(0);
    const QMap<QString, FileState> before = snapshot(installPath());

    QProcess updater;
    startUpdater(updater, environment(m_dir->path()), installPath(), m_dir->filePath("handoff"));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(m_dir->filePath("handoff")).startsWith("error\n"), 20000);
    // No log can be kept there, so none is named.
    const QString text = QStringLiteral("Каталог файлов программы обновления %1 небезопасен: он "
                                        "должен принадлежать вам, не быть ссылкой и не быть "
                                        "доступен для записи другим.").arg(stateDir());
    QCOMPARE(readFile(m_dir->filePath("handoff")), "error\n" + text.toUtf8());
    X11Driver::finishFailedRun(updater);

    QCOMPARE(snapshot(installPath()), before);
    QVERIFY(readRecords(m_dir->filePath("tool-runs")).isEmpty());
    QCOMPARE(leftInTemp(), QStringList());
    QCOMPARE(QDir(kind == "link" ? target : stateDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
    QCOMPARE(QFileInfo(stateDir()).isSymLink(), kind == "link");
}

void tst_Environment::oneLockPerInstallation_data()
{
    QTest::addColumn<QString>("second");
    QTest::newRow("another TMPDIR") << "tmpdir";
    QTest::newRow("another state directory") << "state";
    QTest::newRow("through a bind mount") << "mount";
}

// Two updaters of one installation that know it by other temporary directories, other state
// directories or another path: the second is refused while the first holds it.
void tst_Environment::oneLockPerInstallation()
{
    QFETCH(QString, second);
    QString secondInstall = installPath();
    QProcessEnvironment secondEnvironment = environment(m_dir->path());
    if (second == "tmpdir") {
        QVERIFY(QDir().mkpath(m_dir->filePath("other tmp")));
        secondEnvironment.insert("TMPDIR", m_dir->filePath("other tmp"));
    } else if (second == "state") {
        secondEnvironment.insert("TMPDIR", m_dir->filePath("other tmp"));
        QVERIFY(QDir().mkpath(m_dir->filePath("other tmp")));
        secondEnvironment.insert("XDG_STATE_HOME", m_dir->filePath("other state"));
    } else {
        if (::geteuid() != 0)
            QSKIP("only root may bind-mount");
        secondInstall = m_dir->filePath("mounted");
        QVERIFY(QDir().mkpath(secondInstall));
        QCOMPARE(QProcess::execute("mount", { "--bind", installPath(), secondInstall }), 0);
    }
    const auto unmount = qScopeGuard([&] {
        if (second == "mount")
            QProcess::execute("umount", { secondInstall });
    });
    writeScenario(0);

    // The first holds the installation while it waits for its client's confirmation.
    QProcess first;
    startUpdater(first, environment(m_dir->path()), installPath(), m_dir->filePath("first-handoff"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(m_dir->filePath("first-handoff")), QByteArray("ready"), 20000);

    QProcess refused;
    startUpdater(refused, secondEnvironment, secondInstall, m_dir->filePath("second-handoff"));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(m_dir->filePath("second-handoff")).startsWith("error\n"), 20000);
    QCOMPARE(readFile(m_dir->filePath("second-handoff")), "error\n" + LockText.toUtf8());

    // The first goes on and updates once; then the refusal is dismissed, its window alone.
    QCOMPARE(readFile(m_dir->filePath("first-handoff")), QByteArray("ready"));
    QVERIFY(writeFile(m_dir->filePath("first-handoff"), "continue"));
    QTRY_COMPARE_WITH_TIMEOUT(first.state(), QProcess::NotRunning, 30000);
    QCOMPARE(first.exitCode(), 0);
    X11Driver::finishFailedRun(refused);
    QCOMPARE(readRecords(m_dir->filePath("tool-runs")).size(), 1);
    QCOMPARE(readFile(installPath("lib/core.dat")), QByteArray("core 1.1.0"));
}

// "Quorvanta" and "quorvanta" are two installations on a file system that tells case apart:
// their updaters run side by side, and a journal that a killed update of one left is never acted
// on by the other's.
void tst_Environment::installationsDifferingInCase()
{
    const QString upper = m_dir->filePath("Quorvanta");
    const QString lower = m_dir->filePath("quorvanta");
    for (const QString &dir : { upper, lower }) {
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(QFile::copy(FAKE_CLIENT, QDir(dir).filePath(m_clientName)));
        QVERIFY(writeFile(dir + "/lib/core.dat", "core 1.0.0"));
        QVERIFY(writeFile(dir + "/components.xml", componentsXml("1.0.0")));
    }
    // The first run is slow; every later one is quick.
    const QJsonArray quick{
        QJsonObject{ { "write", "lib/core.dat" }, { "content", "core 1.1.0" } },
        QJsonObject{ { "version", "1.1.0" } },
    };
    const QJsonArray slow{
        QJsonObject{ { "write", "lib/core.dat" }, { "content", "half written" } },
        QJsonObject{ { "sleep", 60000 } },
    };
    const QJsonArray runs{ QJsonObject{ { "steps", slow }, { "exit", 0 } },
                           QJsonObject{ { "steps", quick }, { "exit", 0 } },
                           QJsonObject{ { "steps", quick }, { "exit", 0 } } };
    QVERIFY(writeFile(m_dir->filePath("scenario.json"),
                      QJsonDocument(QJsonObject{ { "runs", runs } }).toJson()));

    QProcess killed;
    startUpdater(killed, environment(m_dir->path()), upper, QString());
    QTRY_COMPARE_WITH_TIMEOUT(readFile(upper + "/lib/core.dat"), QByteArray("half written"), 20000);

    // Side by side: the other installation's update runs to its end meanwhile.
    QProcess beside;
    startUpdater(beside, environment(m_dir->path()), lower, QString());
    QTRY_COMPARE_WITH_TIMEOUT(beside.state(), QProcess::NotRunning, 30000);
    QCOMPARE(beside.exitCode(), 0);
    QCOMPARE(readFile(lower + "/lib/core.dat"), QByteArray("core 1.1.0"));
    QCOMPARE(killed.state(), QProcess::Running);

    // The killed update leaves its journal; the other installation's next run does not touch it.
    ::kill(pid_t(killed.processId()), SIGKILL);
    QVERIFY(killed.waitForFinished(5000));
    const QStringList journals = QDir(stateDir()).entryList({ "Quorvanta-update-*.journal" }, QDir::Files);
    QCOMPARE(journals.size(), 1);
    const QByteArray journal = readFile(QDir(stateDir()).filePath(journals.first()));
    QProcess next;
    startUpdater(next, environment(m_dir->path()), lower, QString());
    QTRY_COMPARE_WITH_TIMEOUT(next.state(), QProcess::NotRunning, 30000);
    QCOMPARE(next.exitCode(), 0);
    QCOMPARE(readFile(upper + "/lib/core.dat"), QByteArray("half written"));
    QCOMPARE(readFile(lower + "/lib/core.dat"), QByteArray("core 1.1.0"));
    QCOMPARE(readFile(QDir(stateDir()).filePath(journals.first())), journal);
    for (const QString &name : QDir(stateDir()).entryList({ "Quorvanta-update-*.log" }, QDir::Files)) {
        QVERIFY2(!readFile(QDir(stateDir()).filePath(name)).contains("Interrupted update found"),
                 qPrintable(name));
    }
}

QTEST_GUILESS_MAIN(tst_Environment)
#include "tst_environment.moc"
