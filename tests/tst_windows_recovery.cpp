// What a recovery needs on Windows, under Wine: the copy of a program, with the DLLs and plugins
// it has loaded, runs after the installation that held it is gone; and the RunOnce value runs,
// as the shell runs it at login, exactly the program and arguments that it was given.
#include "update_test_support.h"
#include "wine_driver.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace TestSupport;

namespace {

const QString Key = QStringLiteral("0123abcdef");

struct Run
{
    int exitCode = -1;
    QString output;
    QString errors;
};

Run runProbe(const QString &probe, const QStringList &arguments, const QStringList &environment = {})
{
    QProcess process;
    WineDriver::start(process, probe, arguments, environment);
    Run result;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        result.errors = QStringLiteral("did not finish");
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromUtf8(process.readAllStandardOutput()).remove(u'\r');
    result.errors = QString::fromUtf8(process.readAllStandardError()).remove(u'\r');
    return result;
}

QStringList filesBelow(const QString &dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(dir).relativeFilePath(it.next()).toCaseFolded();
    files.sort();
    return files;
}

// The RunOnce value of Key, as the registry tool exports it.
QString runOnceValue(const QString &exportFile)
{
    return WineDriver::runOnceValues(exportFile).value(QStringLiteral("Quorvanta updater recovery ") + Key);
}

} // namespace

class tst_WindowsRecovery : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void selfCopyRunsElsewhere();
    void runOnceRunsTheCommand_data();
    void runOnceRunsTheCommand();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_WindowsRecovery::init()
{
    QVERIFY(!qEnvironmentVariableIsEmpty("WINEPREFIX"));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// The copy holds the program, its Qt and runtime DLLs and its platform and style plugins where Qt
// looks for them, nothing of Windows' own, and runs with its window once the installation is gone.
void tst_WindowsRecovery::selfCopyRunsElsewhere()
{
    const QString install = m_dir->filePath(QStringLiteral("Программы/Quorvanta клиент"));
    QVERIFY(WineDriver::installProgram(WineDriver::fixture("self_copy_probe.exe"), install,
                                       QStringLiteral("probe.exe")));
    const QString state = m_dir->filePath(QStringLiteral("состояние/updater"));
    QVERIFY(QDir().mkpath(QFileInfo(state).absolutePath()));

    const Run copied = runProbe(install + QStringLiteral("/probe.exe"),
                                { QStringLiteral("copy"), WineDriver::nativePath(state) });
    QVERIFY2(copied.exitCode == 0, qPrintable(copied.errors));
    QCOMPARE(copied.output.trimmed(), WineDriver::qtPath(state) + QStringLiteral("/probe.exe"));
    const QStringList files = filesBelow(state);
    for (const char *needed : { "probe.exe", "qt6core.dll", "qt6gui.dll", "qt6widgets.dll",
                                "platforms/qwindows.dll", "styles/qwindowsvistastyle.dll" }) {
        QVERIFY2(files.contains(QLatin1String(needed)), qPrintable(QLatin1String(needed) + " missing from: " + files.join(u' ')));
    }
    const QStringList installed = filesBelow(install);
    for (const QString &file : files)
        QVERIFY2(installed.contains(file), qPrintable("not the program's own: " + file));
    QVERIFY(readFile(state + QStringLiteral("/probe.exe"))
            == readFile(WineDriver::fixture("self_copy_probe.exe")));

    QVERIFY(QDir(m_dir->filePath(QStringLiteral("Программы"))).removeRecursively());
    const Run ran = runProbe(state + QStringLiteral("/probe.exe"), { QStringLiteral("run") });
    QVERIFY2(ran.exitCode == 0, qPrintable(ran.errors));
    QCOMPARE(ran.output, "running from " + WineDriver::qtPath(state) + u'\n');
}

void tst_WindowsRecovery::runOnceRunsTheCommand_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("plain") << QStringList{ "--recover", "--journal=C:\\state\\a.journal" } << true;
    QTest::newRow("blanks and an empty one") << QStringList{ "two words", "", " lead", "tab\there" }
                                             << true;
    QTest::newRow("quotes and backslashes")
            << QStringList{ "say \"hi\"", "\"", "C:\\Program Files\\", "a\\\\\"b", "\\\\server\\share\\" }
            << true;
    QTest::newRow("Cyrillic and percent signs")
            << QStringList{ "Рабочий профиль", "100%", "%PATH%", "^&|<>" } << true;
    QTest::newRow("longer than the shell takes") << QStringList{ QString(300, u'x') } << false;
}

// A login, simulated: the value is read from the registry and its command line started with
// CreateProcessW, as the shell does; the client stand-in records the arguments it got.
void tst_WindowsRecovery::runOnceRunsTheCommand()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, accepted);
    const QString probe = WineDriver::fixture("self_copy_probe.exe");
    const QString programDir = m_dir->filePath(QStringLiteral("Программы с пробелом"));
    QVERIFY(WineDriver::installProgram(WineDriver::fixture("fake_client.exe"), programDir,
                                       QStringLiteral("fake client.exe")));
    const QString program = WineDriver::nativePath(programDir + QStringLiteral("/fake client.exe"));

    const QString exported = m_dir->filePath(QStringLiteral("RunOnce.reg"));
    // The rows share the prefix's registry.
    QCOMPARE(runProbe(probe, { QStringLiteral("autostart-remove"), Key }).exitCode, 0);

    const Run added = runProbe(probe, QStringList{ "autostart-add", Key, program } + arguments);
    if (!accepted) {
        QCOMPARE(added.exitCode, 1);
        QVERIFY2(added.errors.contains(QLatin1String("longer than 260")), qPrintable(added.errors));
        QCOMPARE(runOnceValue(exported), QString());
        return;
    }
    QVERIFY2(added.exitCode == 0, qPrintable(added.errors));
    QCOMPARE(added.output.trimmed(), QStringLiteral("Quorvanta updater recovery ") + Key);
    const QString commandLine = runOnceValue(exported);
    QVERIFY2(commandLine.startsWith(u'"' + program + QStringLiteral("\" ")), qPrintable(commandLine));

    const QString record = m_dir->filePath(QStringLiteral("client-starts"));
    const Run login = runProbe(probe, { QStringLiteral("autostart-run"), Key },
                               { QStringLiteral("QUORVANTA_FAKE_CLIENT_RECORD=")
                                 + WineDriver::nativePath(record) });
    QVERIFY2(login.exitCode == 0, qPrintable(login.errors));
    const QList<QJsonObject> starts = readRecords(record);
    QCOMPARE(starts.size(), 1);
    QCOMPARE(toStringList(starts.first().value("arguments")), arguments);

    const Run removed = runProbe(probe, { QStringLiteral("autostart-remove"), Key });
    QVERIFY2(removed.exitCode == 0, qPrintable(removed.errors));
    QCOMPARE(runOnceValue(exported), QString());
}

QTEST_GUILESS_MAIN(tst_WindowsRecovery)
#include "tst_windows_recovery.moc"
