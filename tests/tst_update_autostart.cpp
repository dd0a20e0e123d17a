// The login entry that runs a recovery: what a login runs is exactly the program and arguments
// that were given, read back by a strict reader of the entry and run by GLib's launcher; the
// entry replaces an older one or a link without writing through it, and its directory is made
// private when missing.
#include "desktop_entry.h"
#include "update_autostart.h"
#include "update_test_support.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace TestSupport;

namespace {

// A plain key without a slash. It becomes the tail of the entry's file name, as in
// "...-recover-0123abcdef.desktop".
const QString Key = QStringLiteral("0123abcdef");

// Gives 0 both for mode 0 and for a path that cannot be examined. The comparisons with 0700
// therefore fail on a missing directory, but a test for absent bits alone would pass, so such a
// caller has to show first that the file exists. The call follows links.
mode_t modeOf(const QString &path)
{
    struct stat status;
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Hidden and System are needed to see a temporary file whose name starts with a dot and a link
// that leads nowhere. A missing directory gives an empty list, the same as an empty one.
QStringList entriesIn(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

class tst_UpdateAutostart : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void loginRunsTheCommand_data();
    void loginRunsTheCommand();
    void replacesWithoutWritingThrough();
    void directoryMade_data();
    void directoryMade();
    void refused_data();
    void refused();
    void removed();

private:
    // Made anew in init() for each data row; resetting it in cleanup() deletes the tree on disk.
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_savedConfigHome;
    QByteArray m_savedHome;
};

void tst_UpdateAutostart::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_savedConfigHome = qgetenv("XDG_CONFIG_HOME");
    m_savedHome = qgetenv("HOME");
    // The "config" directory is named here but not made, so add() has to create it together with
    // "autostart" unless a test makes them first.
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
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("plain") << QStringList{ "--recover", "--journal=/home/user/.local/state/a.journal" };
    // Without quoting, the empty argument would vanish and the blanks at the ends would be lost or
    // split the words.
    QTest::newRow("blanks and an empty one") << QStringList{ "two words", "", "  lead", "trail  " };
    QTest::newRow("quotes") << QStringList{ "say \"hi\"", "it's", "\"", "'" };
    // A backslash passes through two layers in the entry, the quoting of Exec and the escapes of a
    // string value, so one literal backslash takes four in the file. Undoing or applying one layer
    // too few changes these arguments.
    QTest::newRow("backslashes")
            << QStringList{ "\\", "a\\b", "end\\", "\\\\server\\share", "\\\"", "\\$", "\\n" };
    QTest::newRow("shell characters")
            << QStringList{ "$HOME", "${HOME}", "`id`", "$(id)", "a;b", "a&&b", "a|b", "<in", ">out",
                            "~", "*", "?", "#x", "(x)", "!" };
    // Exec reads a percent sign as the start of a field code, so a literal one is written doubled.
    // The argument "%%" has to stand as "%%%%" in the entry to arrive as two signs again.
    QTest::newRow("percent signs") << QStringList{ "%f", "%%", "100%", "%", "%U %i %c %k" };
    QTest::newRow("Cyrillic") << QStringList{ "--profile", "Рабочий профиль", "ёЁ" };
    // These three control characters have escapes in a string value and must survive; the bell in
    // refused_data() has none and is turned down.
    QTest::newRow("tab, line feed, carriage return") << QStringList{ "a\tb", "line\nnext", "cr\r" };
    QTest::newRow("escape-like text") << QStringList{ "\\s", "\\t", "%%s", "\\%" };
    QTest::newRow("no arguments") << QStringList{};
}

// A login, simulated twice: the entry's Exec line read back strictly and run, and the entry run by
// GLib's launcher, which also checks TryExec. The program's own path is one with blanks, Cyrillic
// and '$'; not '%', which GLib looks for in the program's path before it expands "%%".
void tst_UpdateAutostart::loginRunsTheCommand()
{
    QFETCH(QStringList, arguments);
    const QString programDir = m_dir->filePath(QStringLiteral("Программы $USER/Quorvanta клиент"));
    QVERIFY(QDir().mkpath(programDir));
    const QString program = programDir + QStringLiteral("/fake client");
    QVERIFY(QFile::copy(FAKE_CLIENT, program));
    // The program must be executable by its owner, or the launcher's TryExec check would treat the
    // entry as one whose program is not installed.
    QVERIFY(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner));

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
    QString tryExec;
    // TryExec is a plain string value without the quoting of Exec, so undoing the string escapes
    // alone must give the program's path.
    QVERIFY2(DesktopEntry::unescapeString(DesktopEntry::value(content, "TryExec"), tryExec, error),
             qPrintable(error));
    QCOMPARE(tryExec, program);

    QStringList words;
    QVERIFY2(DesktopEntry::execArguments(content, words, error),
             qPrintable(error + "\n" + QString::fromUtf8(content)));
    QCOMPARE(words, QStringList{ program } + arguments);

    // Both runs below use the same QProcess and so the same environment; their records end up in
    // this one file.
    const QString record = m_dir->filePath(QStringLiteral("starts.jsonl"));
    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUORVANTA_FAKE_CLIENT_RECORD"), record);
    environment.remove(QStringLiteral("QUORVANTA_FAKE_CLIENT_UPDATER"));
    run.setProcessEnvironment(environment);
    run.start(words.first(), words.mid(1));
    QVERIFY2(run.waitForFinished(30000), qPrintable(run.errorString()));
    QCOMPARE(run.exitCode(), 0);

    run.start(QStringLiteral("gio"), { QStringLiteral("launch"), entry });
    QVERIFY2(run.waitForFinished(30000), qPrintable(run.errorString()));
    QVERIFY2(run.exitCode() == 0, run.readAllStandardError().constData());
    // GLib's launcher does not wait for what it started.
    QTRY_COMPARE_WITH_TIMEOUT(readRecords(record).size(), 2, 30000);
    // The direct run had finished before the launcher was started, so the first record is its own
    // and the second is the launcher's.
    const QList<QJsonObject> starts = readRecords(record);
    QCOMPARE(toStringList(starts.at(0).value("arguments")), arguments);
    QCOMPARE(toStringList(starts.at(1).value("arguments")), arguments);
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
    // The entry's name now leads to the target. Opening it for writing would follow the link and
    // change the other file.
    QVERIFY(QFile::link(target, entry));

    QString error;
    QVERIFY2(UpdateAutostart::add(Key, QStringLiteral("/opt/first"), { QStringLiteral("one") }, error),
             qPrintable(error));
    QCOMPARE(readFile(target), QByteArray("someone else's file\n"));
    QVERIFY(!QFileInfo(entry).isSymLink());
    // The second call meets an ordinary file where the first met a link, so both kinds of
    // replacement are covered.
    QVERIFY2(UpdateAutostart::add(Key, QStringLiteral("/opt/second"), { QStringLiteral("two") }, error),
             qPrintable(error));

    QStringList words;
    QVERIFY2(DesktopEntry::execArguments(readFile(entry), words, error), qPrintable(error));
    QCOMPARE(words, (QStringList{ "/opt/second", "two" }));
    QCOMPARE(entriesIn(dir), QStringList{ QFileInfo(entry).fileName() });
    // Masking with 077 leaves the bits of the group and of others; the arguments of the entry are
    // for its owner alone.
    QCOMPARE(modeOf(entry) & 077, mode_t(0));
}

void tst_UpdateAutostart::directoryMade_data()
{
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
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("home"))));
    // HOME points into the fixture in each row, so the fallback to ~/.config cannot reach the real
    // home directory.
    qputenv("HOME", QFile::encodeName(m_dir->filePath(QStringLiteral("home"))));
    // An empty value and "relative" are markers for the two special cases; other values are paths
    // below the fixture.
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
    QCOMPARE(modeOf(dir), mode_t(0700));
    // The parent, "deep/config" or "home/.config", was missing too and must be as private as the
    // directory in it.
    QCOMPARE(modeOf(QFileInfo(dir).absolutePath()), mode_t(0700));
    // A relative value taken at its word would have made this directory in the working directory
    // of the test.
    QVERIFY(!QFileInfo::exists(QStringLiteral("relative")));
}

void tst_UpdateAutostart::refused_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("blocker");
    // The blocker is a path below the fixture: with a slash at its end it becomes a directory,
    // without one a file, and an empty string means that nothing stands in the way.
    QTest::newRow("a file where the directory must go")
            << Key << QStringList{ "--recover" } << "config/autostart";
    QTest::newRow("a directory at the entry's name")
            << Key << QStringList{ "--recover" }
            << "config/autostart/quorvanta-updater-recover-" + Key + ".desktop/";
    QTest::newRow("a control character") << Key << QStringList{ QStringLiteral("bell\a") } << "";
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
    // The directory gets a child, so it cannot be replaced or removed as an empty one could, and
    // the child shows afterwards whether it was touched.
    if (blocker.endsWith(u'/'))
        QVERIFY(QDir().mkpath(m_dir->filePath(blocker) + QStringLiteral("/kept")));
    else if (!blocker.isEmpty())
        QVERIFY(writeFile(m_dir->filePath(blocker), "a file"));

    QString error;
    QVERIFY(!UpdateAutostart::add(key, QStringLiteral("/opt/updater"), arguments, error));
    QVERIFY(!error.isEmpty());
    const QString dir = m_dir->filePath(QStringLiteral("config/autostart"));
    if (blocker.endsWith(u'/')) {
        QCOMPARE(entriesIn(dir), QStringList{ QFileInfo(UpdateAutostart::entryPath(key)).fileName() });
        QCOMPARE(entriesIn(UpdateAutostart::entryPath(key)), QStringList{ "kept" });
    } else if (!blocker.isEmpty()) {
        QCOMPARE(readFile(dir), QByteArray("a file"));
    } else {
        // The list is empty whether add() made the directory before it refused or stopped earlier;
        // both are accepted.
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
    QVERIFY(UpdateAutostart::remove(Key));

    const QString target = m_dir->filePath(QStringLiteral("elsewhere"));
    QVERIFY(writeFile(target, "kept"));
    QVERIFY(QFile::link(target, entry));
    QVERIFY(UpdateAutostart::remove(Key));
    // QFileInfo::exists() would follow the link to its target, so the link itself is asked for.
    QVERIFY(!QFileInfo(entry).isSymLink());
    QCOMPARE(readFile(target), QByteArray("kept"));

    // A directory at the entry's name is not an entry; remove() must report failure instead of
    // passing it off as gone.
    QVERIFY(QDir().mkpath(entry));
    QVERIFY(!UpdateAutostart::remove(Key));
}

// The main function is built around QCoreApplication, so no display is needed. The include below
// it is required because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(tst_UpdateAutostart)
#include "tst_update_autostart.moc"
