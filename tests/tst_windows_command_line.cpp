// The Windows updater under Wine, started with good and bad command lines: what Qt's WinMain and
// the parser make of a Windows command line, and what reaches the maintenance tool and the client.
#include "update_test_support.h"
#include "wine_driver.h"
#include "x11_driver.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace TestSupport;

class tst_WindowsCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void help();
    void rejected_data();
    void rejected();
    void missingRequiredValue_data();
    void missingRequiredValue();
    void pathsAndArgumentsArriveIntact();
    void throughConsole_data();
    void throughConsole();

private:
    // Cyrillic and a blank in the name put every launch through a difficult temporary path.
    QString tempPath() const { return m_dir->filePath(QStringLiteral("временные файлы")); }
    QStringList temp() const { return WineDriver::tempEnvironment(tempPath()); }
    QStringList leftInTemp() const
    {
        // Hidden entries count too. A directory that does not exist would also give an empty list,
        // which is why init() creates it first.
        return QDir(tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // Replaced by init() for each case, which deletes the previous directory. Qt calls the _data
    // functions before init(), so they must not use the path helpers above.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_WindowsCommandLine::init()
{
    // Without this variable Wine falls back to the user's default prefix.
    QVERIFY(!qEnvironmentVariableIsEmpty("WINEPREFIX"));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(tempPath()));
    // The prefix outlives a run of the test; its state directory is this run's alone.
    QVERIFY(!WineDriver::stateDir().isEmpty());
    // QDir takes an empty path as the current directory, so the check above must come before this
    // deletion. A directory that is not there yet counts as removed.
    QVERIFY(QDir(WineDriver::stateDir()).removeRecursively());
}

void tst_WindowsCommandLine::help()
{
    QProcess updater;
    WineDriver::start(updater, WineDriver::updater(), { "--help" }, temp());
    QVERIFY(updater.waitForFinished(60000));
    QCOMPARE(updater.exitCode(), 0);

    // An empty result means the text is acceptable; otherwise it doubles as the failure message.
    const QString fault = helpTextFault(QString::fromUtf8(updater.readAllStandardOutput()));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(leftInTemp(), QStringList());
}

void tst_WindowsCommandLine::rejected_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    // Both rows also lack required options, yet exit code 1 is expected: parser errors take
    // precedence over the check for required values.
    QTest::newRow("undeclared option")
            << QStringList{ "--repository", "r", "--bogus" } << "Unknown option 'bogus'.";
    QTest::newRow("option without its value")
            << QStringList{ "--application", "a", "--repository" }
            << "Missing value after '--repository'.";
}

void tst_WindowsCommandLine::rejected()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QProcess updater;
    WineDriver::start(updater, WineDriver::updater(), arguments, temp());
    QVERIFY(updater.waitForFinished(60000));
    QCOMPARE(updater.exitCode(), 1);
    // Printed, not shown in a box that nobody would close: the launcher passes its handles on.
    const QByteArray printed = updater.readAllStandardError();
    // A substring match, so other text may surround the error on standard error.
    QVERIFY2(printed.contains(error.toUtf8()), printed.constData());
    QCOMPARE(leftInTemp(), QStringList());
}

void tst_WindowsCommandLine::missingRequiredValue_data()
{
    QTest::addColumn<QStringList>("arguments");
    const QString tool = WineDriver::nativePath(WineDriver::updater());
    // The equals sign with nothing after it is a value that is present but empty, so it parses and
    // must be treated like an absent one.
    QTest::newRow("repository empty")
            << QStringList{ "--maintenance-tool", tool, "--repository=", "--application", tool,
                            "--working-directory", "Z:\\" };
    QTest::newRow("working directory missing")
            << QStringList{ "--maintenance-tool", tool, "--repository", "https://updates.example",
                            "--application", tool };
}

void tst_WindowsCommandLine::missingRequiredValue()
{
    QFETCH(QStringList, arguments);
    QProcess updater;
    WineDriver::start(updater, WineDriver::updater(), arguments, temp());
    QVERIFY(updater.waitForStarted());

    // The updater stays open until its box is dismissed, so the box has to be found, read and
    // closed before waiting for the exit.
    const QString box = X11Driver::waitForWindow(X11Driver::WindowTitle, 60000);
    QVERIFY2(!box.isEmpty(), "no message box appeared");
    QCOMPARE(WineDriver::messageBoxText(box), QStringLiteral("Не заданы обязательные параметры обновления."));
    QCOMPARE(updater.state(), QProcess::Running);
    X11Driver::pressKey(box, "Return");

    QVERIFY(updater.waitForFinished(30000));
    QCOMPARE(updater.exitCode(), 2);
    // No log, no lock and no cache directory: no update window was created.
    QCOMPARE(leftInTemp(), QStringList());
}

// The Windows command line is one string that every program splits again: the launcher's, the
// updater's (Qt's WinMain), the maintenance tool's and the restarted client's. Cyrillic, blanks,
// quotes, a trailing backslash, an empty argument and a character beyond the BMP must survive
// every hop unchanged.
void tst_WindowsCommandLine::pathsAndArgumentsArriveIntact()
{
    const QString install = m_dir->filePath(QStringLiteral("Программы/Quorvanta клиент"));
    QVERIFY(WineDriver::installProgram(WineDriver::fixture("fake_client.exe"), install,
                                       QStringLiteral("Quorvanta.exe")));
    QVERIFY(WineDriver::installProgram(WineDriver::fixture("fake_tool.exe"), install,
                                       QStringLiteral("maintenancetool.exe")));
    const QJsonObject run{ { "steps", QJsonArray{ QJsonObject{ { "version", "1.0.1" } } } } };
    QVERIFY(writeFile(m_dir->filePath("scenario.json"),
                      QJsonDocument(QJsonObject{ { "runs", QJsonArray{ run } } }).toJson()));

    const QString repository = QStringLiteral("https://updates.example/канал \"стабильный\"");
    const QStringList clientArguments = { "--open", "файл с пробелами.txt", "say \"hi\"",
                                          "C:\\Program Files\\", "", "\U0001F600 emoji" };
    QStringList arguments = { "--maintenance-tool",
                              WineDriver::nativePath(install + "/maintenancetool.exe"),
                              "--repository", repository,
                              "--application", WineDriver::nativePath(install + "/Quorvanta.exe"),
                              "--working-directory", WineDriver::nativePath(install) };
    for (const QString &argument : clientArguments)
        arguments << "--application-argument" << argument;

    QProcess updater;
    updater.setProcessEnvironment(WineDriver::standInEnvironment(*m_dir));
    WineDriver::start(updater, WineDriver::updater(), arguments, temp());
    QVERIFY(updater.waitForFinished(60000));
    QCOMPARE(updater.exitCode(), 0);

    const QList<QJsonObject> runs = readRecords(m_dir->filePath("tool-runs"));
    QCOMPARE(runs.size(), 1);
    const QStringList toolArguments = toStringList(runs.first().value("arguments"));
    QCOMPARE(toolArguments.size(), 8);
    QVERIFY2(toolArguments.at(1).startsWith(WineDriver::qtPath(tempPath()) + "/Quorvanta Updater-"),
             qPrintable(toolArguments.at(1)));
    QCOMPARE(toolArguments.at(3), repository);
    QCOMPARE(runs.first().value("workingDirectory").toString(), WineDriver::qtPath(install));

    QTRY_COMPARE_WITH_TIMEOUT(readRecords(m_dir->filePath("client-starts")).size(), 1, 30000);
    const QJsonObject start = readRecords(m_dir->filePath("client-starts")).first();
    QCOMPARE(toStringList(start.value("arguments")), clientArguments);
    QCOMPARE(start.value("workingDirectory").toString(), WineDriver::qtPath(install));

    // A successful update leaves its log under the prefix's %LOCALAPPDATA%, and nothing else.
    const QString log = installationLogIn(WineDriver::stateDir());
    QVERIFY2(!log.isEmpty(), qPrintable(WineDriver::stateDir()));
    QCOMPARE(withFlushTimesAsN(readFile(log)),
             "Repository: " + repository.toUtf8() + "\nInstallation backup created.\n" + FlushedLine
                     + exitedClientLog(start.value("pid").toInteger()) + FlushedLine);
    QCOMPARE(leftInTemp(), QStringList());
    QCOMPARE(QDir(WineDriver::stateDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{ QFileInfo(log).fileName() });
}

void tst_WindowsCommandLine::throughConsole_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("printed");
    QTest::newRow("--version") << QStringList{ "--version" } << 0
                               << QStringLiteral("updater_helper " UPDATER_VERSION);
    QTest::newRow("--help") << QStringList{ "--help" } << 0
                            << QStringLiteral("Quorvanta automatic update helper");
    QTest::newRow("--bogus") << QStringList{ "--bogus" } << 1
                             << QStringLiteral("Quorvanta Updater: Unknown option 'bogus'.");
}

// Started as cmd.exe starts a GUI program: no standard handles, a console in the parent. The
// text reaches that console (read back from its screen buffer) instead of a message box, which
// would keep the program from ending.
void tst_WindowsCommandLine::throughConsole()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, printed);
    QProcess updater;
    WineDriver::start(updater, WineDriver::updater(), arguments, temp(), true);
    QVERIFY(updater.waitForFinished(60000));
    const QByteArray errors = updater.readAllStandardError();
    QVERIFY2(updater.exitCode() == exitCode, errors.constData());
    const QString console = QString::fromLocal8Bit(updater.readAllStandardOutput());
    QVERIFY2(console.contains(printed), qPrintable(console));
    QCOMPARE(leftInTemp(), QStringList());
}

// The test itself needs no GUI application object; the windows it handles belong to the updater's
// process.
QTEST_GUILESS_MAIN(tst_WindowsCommandLine)
#include "tst_windows_command_line.moc"
