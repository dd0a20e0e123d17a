// The login entry that runs a recovery: what a login runs is exactly the program and arguments
// that were given, read back by a strict reader of the entry and run by the launchers people have
// (GLib's, dex, systemd's autostart generator), for programs in homes of any name; the entry
// passes desktop-file-validate, replaces an older one or a link without writing through it, goes
// to the account's home when HOME is unset, and its directory is made private when missing.
#include "desktop_entry.h"
#include "systemd_exec.h"
#include "update_autostart.h"
#include "update_test_support.h"

#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// The key is the variable part of the entry's file name, and of the copy and journal names built
// in loginRunsTheCommand_data, so a test can spell out the path it expects.
const QString Key = QStringLiteral("0123abcdef");

// Follows links and gives 0 when the path cannot be read. Comparing with 0700 therefore fails for
// a missing path, while a mask such as & 077 would pass, so replacesWithoutWritingThrough reads
// the entry before it masks the mode.
mode_t modeOf(const QString &path)
{
    struct stat status;
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Hidden brings in temporary files whose names begin with a dot, and System brings in dangling
// links and special files. A directory that does not exist gives an empty list, which refused()
// counts on.
QStringList entriesIn(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

const QString Generator =
        QStringLiteral("/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator");
const QString RecordVariable = QStringLiteral("QUORVANTA_PROBE_RECORD");

// Stands in for the updater's copy: records the name it was run by and its arguments, each
// ended by a NUL, so that any byte but NUL comes back as it went.
const QByteArray Probe = "#!/bin/sh\nprintf '%s\\000' \"$0\" \"$@\" > \"$QUORVANTA_PROBE_RECORD\"\n";

// The record must end with the NUL that printf writes after the last word; anything else gives an
// empty list, which matches no expected command. Dropping just that one NUL before the split keeps
// empty arguments: "p\0\0" becomes "p\0" and splits into "p" and an empty word.
QStringList recordedCommand(const QString &record)
{
    QByteArray data = readFile(record);
    if (!data.endsWith('\0'))
        return {};
    data.chop(1);
    QStringList words;
    for (const QByteArray &word : data.split('\0'))
        words << QString::fromUtf8(word);
    return words;
}

struct Run
{
    // Stays -1 when the program does not start, runs too long or crashes, so a comparison with 0
    // rejects those outcomes along with ordinary error codes.
    int exitCode = -1;
    QByteArray output;
};

Run run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Run result;
    // Also false when the program could not be started. The output then carries Qt's error text,
    // so that the failing check has something to print, and QProcess kills a program that is still
    // running when it is destroyed.
    if (!process.waitForFinished(30000)) {
        result.output = process.errorString().toUtf8();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = process.readAll();
    return result;
}

} // namespace

// Each test works in a temporary directory made by init(), with XDG_CONFIG_HOME pointing into it,
// so that entries written here stay out of the autostart directory of whoever runs the suite. A
// function ending in _data supplies the rows for the test of the same name.
class tst_UpdateAutostart : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void loginRunsTheCommand_data();
    void loginRunsTheCommand();
    void homeFromPasswordDatabase();
    void replacesWithoutWritingThrough();
    void directoryMade_data();
    void directoryMade();
    void refused_data();
    void refused();
    void removed();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    // The environment belongs to the whole process and the tests change both variables, so init()
    // saves them and cleanup() puts the saved values back before the next test.
    QByteArray m_savedConfigHome;
    QByteArray m_savedHome;
};

void tst_UpdateAutostart::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_savedConfigHome = qgetenv("XDG_CONFIG_HOME");
    m_savedHome = qgetenv("HOME");
    // The directory is named but not made. add() has to create it, and refused() can expect to
    // find nothing there.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath(QStringLiteral("config"))));
}

void tst_UpdateAutostart::cleanup()
{
    qputenv("XDG_CONFIG_HOME", m_savedConfigHome);
    qputenv("HOME", m_savedHome);
    m_dir.reset();
}

void tst_UpdateAutostart::loginRunsTheCommand_data()
{
    QTest::addColumn<QString>("programDir");
    QTest::addColumn<QStringList>("arguments");
    // The directory itself holds Cyrillic letters, blanks and a dollar sign, so each row that uses
    // it tests the quoting of the program path as well as that of the arguments.
    const QString dir = QStringLiteral("Программы $USER/Quorvanta клиент");
    QTest::newRow("plain")
            << dir << QStringList{ "--recover", "--journal=/home/user/.local/state/a.journal" };
    QTest::newRow("blanks and an empty one") << dir << QStringList{ "two words", "", "  lead", "trail  " };
    QTest::newRow("quotes") << dir << QStringList{ "say \"hi\"", "it's", "\"", "'" };
    // The entry format undoes backslashes twice, first for the string value and then for the
    // quoted argument, so a single literal backslash takes four in the file.
    QTest::newRow("backslashes")
            << dir << QStringList{ "\\", "a\\b", "end\\", "\\\\server\\share", "\\\"", "\\$", "\\n" };
    QTest::newRow("shell characters")
            << dir << QStringList{ "$HOME", "${HOME}", "`id`", "$(id)", "a;b", ";", "a&&b", "a|b", "<in",
                                   ">out", "~", "~/x", "*", "?", "#x", "(x)", "!" };
    // In an Exec value a percent sign begins a field code and %% means one percent sign. Here "%f"
    // must come back as those two characters and "%%" as two signs, not one.
    QTest::newRow("percent signs") << dir << QStringList{ "%f", "%%", "100%", "%", "%U %i %c %k" };
    QTest::newRow("Cyrillic") << dir << QStringList{ "--profile", "Рабочий профиль", "ёЁ" };
    QTest::newRow("tab, line feed, carriage return") << dir << QStringList{ "a\tb", "line\nnext", "cr\r" };
    // These look like escapes but are plain text. A desktop entry reads \s as a blank, and systemd
    // reads both \x41 and \101 as the letter A, so a missing level of escaping changes the
    // recorded words.
    QTest::newRow("escape-like text") << dir << QStringList{ "\\s", "\\t", "%%s", "\\%", "\\x41", "\\101" };
    QTest::newRow("no arguments") << dir << QStringList{};

    // The updater's own command, from a state directory in homes of every kind.
    const QString copy = QStringLiteral("/.local/state/quorvanta-updater/Quorvanta-updater-") + Key;
    const QStringList recover{ "--recover", "../Quorvanta-update-" + Key + ".journal" };
    const QStringList homes = { "Ivan Petrov", "Иван", "100%", "o'neil", "Tom & Jerry", "say \"hi\"",
                                "back\\slash", "$HOME", "back`tick", "~tilde", "a;b",
                                "all 'of\" $them` % \\ & ; Ё" };
    // The home and the copy's path together form programDir. The test adds the program's file name
    // to it, so the odd home name ends up in the middle of the path that is run.
    for (const QString &home : homes)
        QTest::addRow("home %s", qPrintable(home)) << home + copy << recover;
}

// A login, simulated by every launcher: the entry read back strictly and run, GLib's launcher
// (which also checks TryExec), dex, and systemd's generator, whose unit systemd-analyze verifies
// and whose ExecStart is read back strictly and run. Each runs a probe at the program's path,
// which records exactly what it was run with.
void tst_UpdateAutostart::loginRunsTheCommand()
{
    QFETCH(QString, programDir);
    QFETCH(QStringList, arguments);
    // A missing tool fails the test instead of skipping it, so a pass means that the real
    // launchers were asked.
    for (const QString &tool : { QStringLiteral("gio"), QStringLiteral("dex"),
                                 QStringLiteral("desktop-file-validate"), QStringLiteral("systemd-analyze") }) {
        QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(),
                 qPrintable(tool + " is missing; scripts/setup installs it"));
    }
    QVERIFY2(QFileInfo(Generator).isExecutable(), "systemd is missing; scripts/setup installs it");
    QVERIFY(QDir().mkpath(m_dir->filePath(programDir)));
    const QString program = m_dir->filePath(programDir) + QStringLiteral("/updater_helper");
    QVERIFY(writeFile(program, Probe));
    // The probe is a script, so its interpreter must be able to read it; execute permission alone
    // would not do.
    QVERIFY(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    // The probe records $0 first, which for a script is the path it was started by, so the program
    // leads the expected list.
    const QStringList expected = QStringList{ program } + arguments;

    QString error;
    QVERIFY2(UpdateAutostart::add(Key, program, arguments, error), qPrintable(error));
    const QString entry = UpdateAutostart::entryPath(Key);
    QCOMPARE(entry, m_dir->filePath(QStringLiteral("config/autostart/quorvanta-updater-recover-")
                                    + Key + QStringLiteral(".desktop")));
    const QByteArray content = readFile(entry);
    QCOMPARE(DesktopEntry::value(content, "Type"), QStringLiteral("Application"));
    QVERIFY2(!DesktopEntry::value(content, "Name").isEmpty(), content.constData());
    // An entry with Hidden set to true counts as deleted, and a login would pass over it.
    QVERIFY2(DesktopEntry::value(content, "Hidden").isEmpty(), content.constData());
    // TryExec is optional, but a launcher that checks it skips the entry if the named program is
    // not found, so a value that is present must be this very program.
    const QString tryExec = DesktopEntry::value(content, "TryExec");
    QVERIFY2(tryExec.isEmpty() || tryExec == program, content.constData());

    // Taken after init(), so it carries the XDG_CONFIG_HOME of the fixture, through which the
    // generator finds the entry.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Gives each launcher a record file of its own, so that one launcher's record cannot pass for
    // another's. It also changes the captured environment, so it must be called before the run it
    // is meant for.
    const auto recordFor = [&](const QString &launcher) {
        const QString record = m_dir->filePath(launcher + QStringLiteral(".record"));
        environment.insert(RecordVariable, record);
        return record;
    };

    const Run validated = run(QStringLiteral("desktop-file-validate"), { entry }, environment);
    QVERIFY2(validated.exitCode == 0 && !validated.output.contains("error:"),
             validated.output.constData());

    QStringList words;
    QVERIFY2(DesktopEntry::execArguments(content, words, error),
             qPrintable(error + "\n" + QString::fromUtf8(content)));
    QString record = recordFor(QStringLiteral("strict"));
    // QProcess hands the words over as they are, with no shell between, so what is tested is the
    // entry and its reader.
    QCOMPARE(run(words.first(), words.mid(1), environment).exitCode, 0);
    QCOMPARE(recordedCommand(record), expected);

    // Neither waits for what it started.
    for (const QString &launcher : { QStringLiteral("gio"), QStringLiteral("dex") }) {
        record = recordFor(launcher);
        const QStringList launch = launcher == QLatin1String("gio")
                ? QStringList{ QStringLiteral("launch"), entry }
                : QStringList{ entry };
        const Run launched = run(launcher, launch, environment);
        QVERIFY2(launched.exitCode == 0, qPrintable(launcher + ": " + launched.output));
        // A missing or half-written record does not equal the expected command, so the check is
        // repeated until the probe has finished, for up to 15 seconds.
        QTRY_VERIFY2_WITH_TIMEOUT(recordedCommand(record) == expected,
                                  qPrintable(launcher + " ran: " + recordedCommand(record).join(u'|')),
                                  15000);
    }

    const QString units = m_dir->filePath(QStringLiteral("units"));
    QVERIFY(QDir().mkpath(units));
    // Points the system-wide search at a directory that does not exist. Without this the generator
    // would also turn the machine's own autostart entries into units, and the first unit found
    // below might not be ours.
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), m_dir->filePath(QStringLiteral("no-system-entries")));
    // A generator is given three output directories for units of different priority; one directory
    // serves for all three here.
    const Run generated = run(Generator, { units, units, units }, environment);
    QVERIFY2(generated.exitCode == 0, generated.output.constData());
    QDirIterator unitFiles(units, { QStringLiteral("*.service") }, QDir::Files);
    QVERIFY2(unitFiles.hasNext(), qPrintable("no unit generated: " + generated.output));
    const QString unit = unitFiles.next();
    // The output must be empty as well, because a complaint about the unit can be printed with a
    // successful exit code.
    const Run verified = run(QStringLiteral("systemd-analyze"), { "verify", "--man=no", unit }, environment);
    QVERIFY2(verified.exitCode == 0 && verified.output.isEmpty(),
             qPrintable(verified.output + "\n" + readFile(unit)));
    QVERIFY2(SystemdExec::execStart(readFile(unit), words, error),
             qPrintable(error + "\n" + readFile(unit)));
    record = recordFor(QStringLiteral("systemd"));
    QCOMPARE(run(words.first(), words.mid(1), environment).exitCode, 0);
    QCOMPARE(recordedCommand(record), expected);
}

// Without HOME (a service, a cron job) the entry goes below the account's home, where the state
// directory is, not below the root directory.
void tst_UpdateAutostart::homeFromPasswordDatabase()
{
    // Just the path is worked out in this test. add() is not called, as it would write into the
    // real home of the account.
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("HOME");
    const passwd *account = ::getpwuid(::geteuid());
    QVERIFY(account && account->pw_dir && *account->pw_dir);
    QCOMPARE(UpdateAutostart::entryPath(Key),
             QFile::decodeName(account->pw_dir) + QStringLiteral("/.config/autostart/quorvanta-updater-recover-")
                     + Key + QStringLiteral(".desktop"));
}

// An older entry, or a link at the entry's name, is replaced; the link's target keeps its bytes,
// and no temporary file stays beside the entry.
void tst_UpdateAutostart::replacesWithoutWritingThrough()
{
    const QString dir = m_dir->filePath(QStringLiteral("config/autostart"));
    QVERIFY(QDir().mkpath(dir));
    const QString entry = UpdateAutostart::entryPath(Key);
    const QString target = m_dir->filePath(QStringLiteral("elsewhere.desktop"));
    QVERIFY(writeFile(target, "someone else's file\n"));
    // The first add() meets a link and the second a regular file, so both kinds of replacement are
    // covered. Had the entry been opened for writing, the text would have landed in the link's
    // target.
    QVERIFY(QFile::link(target, entry));

    QString error;
    QVERIFY2(UpdateAutostart::add(Key, QStringLiteral("/opt/first"), { QStringLiteral("one") }, error),
             qPrintable(error));
    QCOMPARE(readFile(target), QByteArray("someone else's file\n"));
    QVERIFY(!QFileInfo(entry).isSymLink());
    QVERIFY2(UpdateAutostart::add(Key, QStringLiteral("/opt/second"), { QStringLiteral("two") }, error),
             qPrintable(error));

    QStringList words;
    QVERIFY2(DesktopEntry::execArguments(readFile(entry), words, error), qPrintable(error));
    QCOMPARE(words, (QStringList{ "/opt/second", "two" }));
    // A single name in the directory shows that no temporary file was left, hidden ones included.
    QCOMPARE(entriesIn(dir), QStringList{ QFileInfo(entry).fileName() });
    QCOMPARE(modeOf(entry) & 077, mode_t(0));
}

void tst_UpdateAutostart::directoryMade_data()
{
    // configHome is a path in the fixture, with two special values: an empty one unsets the
    // variable, and "relative" sets a path with no leading slash. expectedDir is where the entry
    // must then be.
    QTest::addColumn<QString>("configHome");
    QTest::addColumn<QString>("expectedDir");
    QTest::newRow("XDG_CONFIG_HOME, two levels missing")
            << "deep/config" << "deep/config/autostart";
    QTest::newRow("XDG_CONFIG_HOME unset: ~/.config") << "" << "home/.config/autostart";
    QTest::newRow("a relative XDG_CONFIG_HOME is ignored") << "relative" << "home/.config/autostart";
}

// Whatever directories are missing are made, readable by the user alone.
void tst_UpdateAutostart::directoryMade()
{
    QFETCH(QString, configHome);
    QFETCH(QString, expectedDir);
    // The home exists beforehand, so in the rows that use it just .config and autostart are left
    // to be made.
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("home"))));
    qputenv("HOME", QFile::encodeName(m_dir->filePath(QStringLiteral("home"))));
    if (configHome.isEmpty())
        qunsetenv("XDG_CONFIG_HOME");
    else if (configHome == QLatin1String("relative"))
        qputenv("XDG_CONFIG_HOME", "relative/config");
    else
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath(configHome)));

    QString error;
    QVERIFY2(UpdateAutostart::add(Key, QStringLiteral("/opt/updater"), {}, error), qPrintable(error));
    const QString dir = m_dir->filePath(expectedDir);
    QCOMPARE(UpdateAutostart::entryPath(Key), dir + QStringLiteral("/quorvanta-updater-recover-")
                     + Key + QStringLiteral(".desktop"));
    QVERIFY(QFileInfo(UpdateAutostart::entryPath(Key)).isFile());
    // Both the directory and its parent are checked, since a directory made with default
    // permissions under a common umask would be readable by others.
    QCOMPARE(modeOf(dir), mode_t(0700));
    QCOMPARE(modeOf(QFileInfo(dir).absolutePath()), mode_t(0700));
    // A relative value that was used after all would have created this directory below the working
    // directory.
    QVERIFY(!QFileInfo::exists(QStringLiteral("relative")));
}

void tst_UpdateAutostart::refused_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("arguments");
    // A blocker ending in a slash is made as a directory with something in it, one without a slash
    // as a file, and an empty one means that nothing is in the way.
    QTest::addColumn<QString>("blocker");
    QTest::newRow("a file where the directory must go")
            << Key << QStringList{ "--recover" } << "config/autostart";
    QTest::newRow("a directory at the entry's name")
            << Key << QStringList{ "--recover" }
            << "config/autostart/quorvanta-updater-recover-" + Key + ".desktop/";
    // Tab, line feed and carriage return are accepted, as loginRunsTheCommand shows; the bell is a
    // control character that add() has to refuse.
    QTest::newRow("a control character") << Key << QStringList{ QStringLiteral("bell\a") } << "";
    // The key becomes part of a file name, so a slash in it would lead out of the autostart
    // directory's own names.
    QTest::newRow("a key with a slash") << "../other" << QStringList{} << "";
    QTest::newRow("an empty key") << "" << QStringList{} << "";
}

// Nothing is left behind that a login could run: no entry, no temporary file, and what stood in
// the way is untouched.
void tst_UpdateAutostart::refused()
{
    QFETCH(QString, key);
    QFETCH(QStringList, arguments);
    QFETCH(QString, blocker);
    if (blocker.endsWith(u'/'))
        QVERIFY(QDir().mkpath(m_dir->filePath(blocker) + QStringLiteral("/kept")));
    else if (!blocker.isEmpty())
        QVERIFY(writeFile(m_dir->filePath(blocker), "a file"));

    QString error;
    QVERIFY(!UpdateAutostart::add(key, QStringLiteral("/opt/updater"), arguments, error));
    QVERIFY(!error.isEmpty());
    const QString dir = m_dir->filePath(QStringLiteral("config/autostart"));
    if (blocker.endsWith(u'/')) {
        // Just the blocking directory is there, so a temporary file written before the failure has
        // been removed again.
        QCOMPARE(entriesIn(dir), QStringList{ QFileInfo(UpdateAutostart::entryPath(key)).fileName() });
        QCOMPARE(entriesIn(UpdateAutostart::entryPath(key)), QStringList{ "kept" });
    } else if (!blocker.isEmpty()) {
        QCOMPARE(readFile(dir), QByteArray("a file"));
    } else {
        QCOMPARE(entriesIn(dir), QStringList{});
    }
}

// The entry goes, a link at its name as a link; removing what is not there is no failure.
void tst_UpdateAutostart::removed()
{
    QString error;
    QVERIFY2(UpdateAutostart::add(Key, QStringLiteral("/opt/updater"), {}, error), qPrintable(error));
    const QString entry = UpdateAutostart::entryPath(Key);
    QVERIFY(UpdateAutostart::remove(Key));
    QVERIFY(!QFileInfo::exists(entry));
    // A second removal finds nothing and still reports success, so a caller need not check first.
    QVERIFY(UpdateAutostart::remove(Key));

    const QString target = m_dir->filePath(QStringLiteral("elsewhere"));
    QVERIFY(writeFile(target, "kept"));
    // The directory for the link is there because the add() above made it.
    QVERIFY(QFile::link(target, entry));
    QVERIFY(UpdateAutostart::remove(Key));
    QVERIFY(!QFileInfo(entry).isSymLink());
    QCOMPARE(readFile(target), QByteArray("kept"));

    // A directory at the entry's name is the case where remove() must report failure.
    QVERIFY(QDir().mkpath(entry));
    QVERIFY(!UpdateAutostart::remove(Key));
}

QTEST_GUILESS_MAIN(tst_UpdateAutostart)
#include "tst_update_autostart.moc"
