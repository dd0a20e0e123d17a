// The journal of an update in progress: what is saved is read back exactly, and anything that is
// not a whole journal of this user's, in this format, of this installation by identity, is
// refused without a change to the record.
#include "update_identity.h"
#include "update_journal.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The space and the Cyrillic letters make the round trip cover encoding too. No test creates this
// directory, and a version 2 journal naming it still loads in refusedEntries(): the identity
// decides, not the path.
const QString InstallDir = QStringLiteral("/opt/Программы/Quorvanta клиент");
// A key is 64 lowercase hexadecimal digits; refused_data() holds a shorter one and one in
// capitals, and both are refused.
const QString Identity = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
// Well formed and different from Identity in its first digit alone, so only a comparison of the
// values can tell the two apart.
const QString OtherIdentity = QStringLiteral("f123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
const QString BackupDir = QStringLiteral("/tmp/Quorvanta-update-backup-AbC123");
// A FILETIME of 2026, beyond what a double holds exactly.
constexpr quint64 LargeStartTime = 134000000000000123ULL;

// The base from which the refusal rows are made by spoiling it. It must itself be loadable, or
// those rows would pass for the wrong reason; refusedEntries() checks that first. It has no
// command, autostart or updaterCopy member, so a journal without them is whole.
QJsonObject validJournal()
{
    return QJsonObject{
        { "format", "Quorvanta-update-journal" },
        { "version", 2 },
        { "installation", InstallDir },
        { "identity", Identity },
        { "backup", BackupDir },
        { "stage", "tool running" },
        { "owner", QJsonObject{ { "pid", 4242 }, { "started", "1234567" } } },
        { "tool", QJsonObject{ { "pid", 4243 }, { "started", "1234599" } } },
    };
}

// Goes round save() to put arbitrary bytes in place. The file is left readable and writable by its
// owner alone, so that a refusal comes from the content and not from the mode.
bool writeRaw(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size()
            && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// A journal whose every member differs from the one in validJournal().
UpdateJournal sentinel(const QString &path)
{
    // Loading into this object shows whether a refused journal was partly taken over: a load that
    // assigned members while still checking later ones would overwrite some of these values.
    UpdateJournal journal(path);
    journal.setInstallDir(QStringLiteral("/sentinel"));
    journal.setBackupDir(QStringLiteral("/sentinel-backup"));
    journal.setStage(UpdateJournal::Restoring);
    journal.setOwner({ 1, 2 });
    journal.setTool({ 3, 4 });
    return journal;
}

} // namespace

// Qt Test runs each test slot once per row of its _data function. Every row works in a temporary
// directory of its own, so no row depends on what another left behind.
class tst_UpdateJournal : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void refused_data();
    void refused();
    void refusedEntries_data();
    void refusedEntries();
    void saveFails();
    void firstVersion_data();
    void firstVersion();
};

void tst_UpdateJournal::roundTrip_data()
{
    QTest::addColumn<int>("stage");
    QTest::addColumn<qint64>("toolId");
    QTest::addColumn<quint64>("toolStart");
    QTest::addColumn<QString>("stored"); // the stage's name in the file, which other updaters read
    // 4294967295 is the largest unsigned 32-bit number; kept in a signed 32-bit integer on the
    // way, it would come back as -1.
    QTest::newRow("tool running") << int(UpdateJournal::ToolRunning) << qint64(4294967295LL)
                                  << LargeStartTime << "tool running";
    // A tool with ID 0 stands for no tool and must load, whereas an owner with ID 0 is refused in
    // refused_data().
    QTest::newRow("restoring, no tool") << int(UpdateJournal::Restoring) << qint64(0) << quint64(0)
                                        << "restoring";
    QTest::newRow("starting, no tool") << int(UpdateJournal::Starting) << qint64(0) << quint64(0)
                                       << "starting";
}

// Saves with one object and reads with another, so that what is compared can only have come from
// the file. The same file then serves for the overwrite, the wrong identity and the removal, in
// that order.
void tst_UpdateJournal::roundTrip()
{
    QFETCH(int, stage);
    QFETCH(qint64, toolId);
    QFETCH(quint64, toolStart);
    QFETCH(QString, stored);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("Quorvanta-update-key.journal");
    UpdateJournal written(path);
    QVERIFY(!written.exists());
    written.setInstallDir(InstallDir);
    written.setIdentity(Identity);
    written.setBackupDir(BackupDir);
    written.setStage(UpdateJournal::Stage(stage));
    // One less than the start time of the first row's tool. Doubles of this size are 16 apart, so
    // numbers ending in 122 and 123 would both come back ending in 128 if they were stored as JSON
    // numbers.
    written.setOwner({ 77, LargeStartTime - 1 });
    written.setTool({ toolId, toolStart });
    // The empty argument in the middle must survive as an entry of its own: if it were dropped,
    // the list would shrink from three to two and the arguments after it would move up.
    const UpdateJournal::Command command{ "/opt/Quorvanta/maintenancetool", "https://updates.example/канал",
                                          "/opt/Quorvanta/Quorvanta", "/opt/Quorvanta/",
                                          "/home/user/.local/state/handoff", { "--profile", "", "рабочий" },
                                          "1.1.0" };
    written.setCommand(command);
    written.setAutostartKey("0123abcd");
    written.setSelfCopyDir("/home/user/.local/state/updater-copy");
    QString error;
    QVERIFY2(written.save(error), qPrintable(error));
    QVERIFY(written.exists());
    // Readable by the user alone, since the next updater trusts nothing else.
    QCOMPARE(QFileInfo(path).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    // Parsed without UpdateJournal on purpose. If save() and load() both changed a stage's name,
    // the round trip would still pass, but journals already on disk would no longer be understood.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value("stage").toString(), stored);

    UpdateJournal read(path);
    QVERIFY2(read.load(Identity, error), qPrintable(error));
    QCOMPARE(read.installDir(), InstallDir);
    QCOMPARE(read.identity(), Identity);
    QCOMPARE(read.backupDir(), BackupDir);
    QCOMPARE(int(read.stage()), stage);
    QCOMPARE(read.owner().id, qint64(77));
    QCOMPARE(read.owner().startTime, LargeStartTime - 1);
    QCOMPARE(read.tool().id, toolId);
    QCOMPARE(read.tool().startTime, toolStart);
    const UpdateJournal::Command readCommand = read.command();
    QCOMPARE(readCommand.maintenanceTool, command.maintenanceTool);
    QCOMPARE(readCommand.repository, command.repository);
    QCOMPARE(readCommand.application, command.application);
    QCOMPARE(readCommand.workingDirectory, command.workingDirectory);
    QCOMPARE(readCommand.handoffFile, command.handoffFile);
    QCOMPARE(readCommand.applicationArguments, command.applicationArguments);
    QCOMPARE(readCommand.expectedVersion, command.expectedVersion);
    QCOMPARE(read.autostartKey(), QStringLiteral("0123abcd"));
    QCOMPARE(read.selfCopyDir(), QStringLiteral("/home/user/.local/state/updater-copy"));

    // A second save replaces the record whole.
    written.setStage(UpdateJournal::Restoring);
    // Back to no tool. In the first row the file held 4294967295 until now, so the ID 0 checked
    // further down shows that the second load replaced the old value in an object already filled.
    written.setTool({});
    QVERIFY2(written.save(error), qPrintable(error));
    QVERIFY2(read.load(Identity, error), qPrintable(error));
    QCOMPARE(read.stage(), UpdateJournal::Restoring);
    // Another installation's run does not act on it.
    UpdateJournal other(path);
    // The file is the one just loaded with success; only the identity asked for differs. The
    // object starts empty and must stay so.
    QVERIFY(!other.load(OtherIdentity, error));
    QVERIFY(error.contains("another installation"));
    QVERIFY(other.installDir().isEmpty());
    QCOMPARE(read.tool().id, qint64(0));

    QVERIFY(read.remove());
    QVERIFY(!read.exists());
    // Removing a journal that is already gone counts as success, so a caller may repeat it.
    QVERIFY(read.remove());
}

void tst_UpdateJournal::refused_data()
{
    QTest::addColumn<QByteArray>("content");

    // Changes one member of the valid journal and leaves the rest, so that each row made with it
    // has a single reason to be refused. An undefined value takes the member out.
    const auto with = [](const char *key, const QJsonValue &value) {
        QJsonObject journal = validJournal();
        if (value.isUndefined())
            journal.remove(QLatin1String(key));
        else
            journal.insert(QLatin1String(key), value);
        return QJsonDocument(journal).toJson();
    };
    // Takes raw JSON values rather than integers, so that rows can give a process an ID or start
    // time of the wrong type.
    const auto process = [](const QJsonValue &pid, const QJsonValue &started) {
        return QJsonObject{ { "pid", pid }, { "started", started } };
    };

    QTest::newRow("empty") << QByteArray();
    // The last 20 bytes include the closing brace, so what is left no longer parses.
    QTest::newRow("cut short") << QJsonDocument(validJournal()).toJson().chopped(20);
    QTest::newRow("an array") << QByteArray("[1, 2]");
    QTest::newRow("another format") << with("format", "Quorvanta-update-log");
    QTest::newRow("a later version") << with("version", 3);
    QTest::newRow("version as text") << with("version", "2");
    QTest::newRow("no identity") << with("identity", QJsonValue::Undefined);
    QTest::newRow("identity not a key") << with("identity", "0123");
    QTest::newRow("identity in capitals") << with("identity", Identity.toUpper());
    QTest::newRow("another installation's identity") << with("identity", OtherIdentity);
    QTest::newRow("no installation") << with("installation", QJsonValue::Undefined);
    QTest::newRow("relative installation") << with("installation", "Quorvanta");
    QTest::newRow("empty backup") << with("backup", "");
    QTest::newRow("backup as number") << with("backup", 5);
    QTest::newRow("unknown stage") << with("stage", "downloading");
    QTest::newRow("no owner") << with("owner", QJsonValue::Undefined);
    QTest::newRow("owner 0") << with("owner", process(0, "1"));
    QTest::newRow("negative tool") << with("tool", process(-5, "1"));
    // JSON numbers are read as doubles; a plain conversion to an integer would turn 5.5 into 5 and
    // name some other process.
    QTest::newRow("fractional tool") << with("tool", process(5.5, "1"));
    // 1e12 is a whole number that a double holds exactly, so only a range check refuses it. The
    // range must still include 4294967295, which roundTrip() stores.
    QTest::newRow("huge tool") << with("tool", process(1e12, "1"));
    // 1234 would be exact as a number, but the form is fixed as text because real start times can
    // be too large for a double.
    QTest::newRow("start time as number") << with("tool", process(5, 1234));
    QTest::newRow("start time not a number") << with("tool", process(5, "soon"));
    QTest::newRow("negative start time") << with("tool", process(5, "-1"));
    // A journal may lack a command, but one that is there must be whole: the rows below spoil this
    // one, and each time the entire journal is refused, not just its command.
    const QJsonObject command{ { "maintenanceTool", "/t" }, { "repository", "r" }, { "application", "/a" },
                               { "workingDirectory", "/w" }, { "handoffFile", "" },
                               { "applicationArguments", QJsonArray{ "x" } }, { "expectedVersion", "" } };
    QJsonObject partial = command;
    partial.remove("repository");
    QTest::newRow("command without its repository") << with("command", partial);
    QJsonObject numberArgument = command;
    numberArgument.insert("applicationArguments", QJsonArray{ "x", 5 });
    QTest::newRow("command with an argument not text") << with("command", numberArgument);
    QTest::newRow("command not an object") << with("command", "/t r /a");
    QTest::newRow("login entry as number") << with("autostart", 5);
    QTest::newRow("updater copy as number") << with("updaterCopy", 5);
    // Valid JSON at first, then padding past any journal's size.
    QTest::newRow("too large") << QJsonDocument(validJournal()).toJson() + QByteArray(1100000, ' ');
}

// Beyond the refusal itself, this checks that an error text is given and that the object still
// holds the sentinel's values.
void tst_UpdateJournal::refused()
{
    QFETCH(QByteArray, content);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("journal");
    QVERIFY(writeRaw(path, content));
    UpdateJournal journal = sentinel(path);
    QString error;
    QVERIFY(!journal.load(Identity, error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(journal.installDir(), QStringLiteral("/sentinel"));
    QCOMPARE(journal.backupDir(), QStringLiteral("/sentinel-backup"));
    QCOMPARE(journal.stage(), UpdateJournal::Restoring);
    QCOMPARE(journal.owner().id, qint64(1));
    QCOMPARE(journal.tool().startTime, quint64(4));
}

void tst_UpdateJournal::refusedEntries_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << "missing";
    QTest::newRow("symbolic link to a journal") << "link";
    QTest::newRow("second name of a journal") << "hard link";
    QTest::newRow("writable by others") << "mode";
    QTest::newRow("another user's") << "owner";
    // Opening a FIFO for reading normally blocks until a writer comes. The load must return with a
    // refusal here; otherwise the test would hang.
    QTest::newRow("FIFO, no writer") << "fifo";
    QTest::newRow("directory") << "directory";
}

// Whoever may write the temporary directory could plant a journal that names a backup of theirs.
void tst_UpdateJournal::refusedEntries()
{
    QFETCH(QString, kind);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString real = dir.filePath("real");
    QVERIFY(writeRaw(real, QJsonDocument(validJournal()).toJson()));
    // Proves that the content and mode of the original are acceptable, so that the refusal further
    // down can only be due to the kind of entry made from it.
    UpdateJournal check(real);
    QString error;
    QVERIFY2(check.load(Identity, error), qPrintable(error));

    const QString path = dir.filePath("journal");
    const QByteArray name = QFile::encodeName(path);
    // The kind "missing" matches no branch, which leaves the path without an entry.
    if (kind == "link") {
        QVERIFY(QFile::link(real, path));
    } else if (kind == "hard link") {
        // Both names share one inode with the right owner, mode and content; what gives it away is
        // a link count of 2.
        QCOMPARE(::link(QFile::encodeName(real).constData(), name.constData()), 0);
    } else if (kind == "mode") {
        QVERIFY(QFile::copy(real, path));
        // Mode 0620 adds write permission for the group only, and that is already enough for a
        // refusal.
        QCOMPARE(::chmod(name.constData(), 0620), 0);
    } else if (kind == "owner") {
        // Root can read the file whoever owns it, so the refusal must come from a check of the
        // owner and not from a failed open.
        if (::geteuid() != 0)
            QSKIP("only root can give a file to another user");
        QVERIFY(QFile::copy(real, path));
        const passwd *nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        QCOMPARE(::chown(name.constData(), nobody->pw_uid, nobody->pw_gid), 0);
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    } else if (kind == "directory") {
        QVERIFY(QDir().mkdir(path));
    }

    UpdateJournal journal = sentinel(path);
    QVERIFY(!journal.load(Identity, error));
    QCOMPARE(journal.installDir(), QStringLiteral("/sentinel"));
}

void tst_UpdateJournal::saveFails()
{
    // A directory where the file must go stops root too.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("journal");
    QVERIFY(QDir().mkdir(path));
    UpdateJournal journal = sentinel(path);
    QString error;
    QVERIFY(!journal.save(error));
    QVERIFY(!error.isEmpty());
    QVERIFY(QFileInfo(path).isDir());
    // Hidden entries are listed too, so a temporary file left behind by the failed save would show
    // up.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{ "journal" });
}

void tst_UpdateJournal::firstVersion_data()
{
    QTest::addColumn<QString>("installation"); // "@install" is the test's installation
    QTest::addColumn<bool>("sameIdentity");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("this installation") << "@install" << true << true;
    QTest::newRow("this installation through a link") << "@link" << true << true;
    QTest::newRow("another installation") << "@install" << false << false;
    // A second, real directory whose name differs only in case. It has an identity of its own, so
    // names must not be compared with case folded. This needs a file system that tells case apart.
    QTest::newRow("in other letter case") << "@folded" << true << false;
    // A directory that does not exist has no identity to take, so the journal cannot be matched
    // and is refused.
    QTest::newRow("an installation that is gone") << "/nonexistent/Quorvanta" << true << false;
}

// An older updater's journal has no identity: the directory it names, as it is now, stands in.
void tst_UpdateJournal::firstVersion()
{
    QFETCH(QString, installation);
    QFETCH(bool, sameIdentity);
    QFETCH(bool, accepted);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString install = dir.filePath("Quorvanta");
    QVERIFY(QDir().mkpath(install));
    QVERIFY(QDir().mkpath(dir.filePath("quorvanta")));
    QVERIFY(QFile::link(install, dir.filePath("link")));
    // The path in the last row contains none of these marks and passes through unchanged.
    installation.replace("@install", install)
            .replace("@link", dir.filePath("link"))
            .replace("@folded", dir.filePath("quorvanta"));
    QString error;
    const QString key = UpdateIdentity::key(install, error);
    QVERIFY2(!key.isEmpty(), qPrintable(error));

    // Turns the valid journal into a version 1 record: the identity goes and the directory's path
    // is all that names the installation.
    QJsonObject old = validJournal();
    old.insert("version", 1);
    old.remove("identity");
    old.insert("installation", installation);
    const QString path = dir.filePath("journal");
    QVERIFY(writeRaw(path, QJsonDocument(old).toJson()));

    UpdateJournal journal = sentinel(path);
    QCOMPARE(journal.load(sameIdentity ? key : OtherIdentity, error), accepted);
    // The path is kept as the file spells it: for "@link" it stays the link's path, although the
    // identity is that of the directory behind it.
    QCOMPARE(journal.installDir(), accepted ? installation : QStringLiteral("/sentinel"));
    if (accepted)
        QCOMPARE(journal.identity(), key);
    // Without an identity to compare, nothing at all is accepted.
    QVERIFY(!sentinel(path).load(QString(), error));
}

QTEST_GUILESS_MAIN(tst_UpdateJournal)
#include "tst_update_journal.moc"
