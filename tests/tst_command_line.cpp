// The real updater binary started with good and bad command lines, in a real X server.
#include "update_test_support.h"
#include "x11_driver.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Each test starts UPDATER_BINARY as a separate process and judges it from outside: exit code,
// output streams, windows, and what it leaves in the temporary directory it was given. Every row
// gets its own directory tree from init(), and environment() points the child at that tree.
class tst_CommandLine : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void help();
    void withoutDisplay_data();
    void withoutDisplay();
    void rejected_data();
    void rejected();
    void missingRequiredValue_data();
    void missingRequiredValue();

private:
    QProcessEnvironment environment() const;
    // Replaced by init() before every test row; the previous tree is deleted with its
    // QTemporaryDir, so no row sees files left by another.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Qt Test runs this before each test function and again for each data row. A failed check here
// keeps the row's test body from running.
void tst_CommandLine::init()
{
    // Needed even for the rows without a display: they remove the variable from the child's
    // environment only, while the other rows need a real X server.
    QVERIFY(!qEnvironmentVariableIsEmpty("DISPLAY"));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(m_dir->filePath("tmp")));
    // Kept beside "tmp", not inside it, because the tests require "tmp" to stay empty. Qt expects
    // a runtime directory that only its owner can access, hence the 0700 permissions, and
    // withoutDisplay() would fail on a warning in the error stream.
    QVERIFY(QDir().mkpath(m_dir->filePath("runtime")));
    QVERIFY(QFile::setPermissions(m_dir->filePath("runtime"), QFileDevice::ReadOwner
                                          | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

// The test's own environment with the temporary, state and runtime directories moved under m_dir.
// DISPLAY is inherited, so a test that must run without one removes it from the returned copy.
QProcessEnvironment tst_CommandLine::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), m_dir->filePath("tmp"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), m_dir->filePath("state"));
    // Otherwise Qt makes its runtime directory in the temporary directory under test.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir->filePath("runtime"));
    return environment;
}

void tst_CommandLine::help()
{
    QProcess updater;
    updater.setProcessEnvironment(environment());
    updater.start(UPDATER_BINARY, { "--help" });
    // False on a timeout and also when the program could not be started, so a missing binary fails
    // here and not at the exit code.
    QVERIFY(updater.waitForFinished(20000));
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), 0);

    const QString help = QString::fromUtf8(updater.readAllStandardOutput());
    const QString fault = TestSupport::helpTextFault(help);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // Asking for help must leave nothing behind in the temporary directory.
    QVERIFY(QDir(m_dir->filePath("tmp")).isEmpty());
}

// The help and the version are printed where no display can be reached (a console, a build
// machine): no X server, no Wayland, no platform plugin chosen.
void tst_CommandLine::withoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("help");
    QTest::newRow("--version") << QStringList{ "--version" } << false;
    QTest::newRow("-v") << QStringList{ "-v" } << false;
    QTest::newRow("--version after an update's options")
            << QStringList{ "--repository", "https://updates.example", "--version" } << false;
    // Qt's own options are the GUI application's, which then answers: the same texts.
    QTest::newRow("--version after -platform")
            << QStringList{ "-platform", "offscreen", "--version" } << false;
    QTest::newRow("--help") << QStringList{ "--help" } << true;
    QTest::newRow("--help after -platform") << QStringList{ "-platform", "offscreen", "--help" } << true;
    QTest::newRow("-h") << QStringList{ "-h" } << true;
    QTest::newRow("--help before an update's options")
            << QStringList{ "--help", "--application", "a", "--application-argument", "-x" } << true;
}

void tst_CommandLine::withoutDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, help);
    // The local variable hides the method of the same name, hence the explicit this.
    QProcessEnvironment environment = this->environment();
    // QT_QPA_PLATFORM goes too: an inherited value such as "offscreen" would let a GUI application
    // start without a display, and the rows would prove nothing.
    for (const char *variable : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        environment.remove(QString::fromLatin1(variable));

    QProcess updater;
    updater.setProcessEnvironment(environment);
    updater.start(UPDATER_BINARY, arguments);
    QVERIFY(updater.waitForFinished(20000));
    // Read before the checks so that the updater's own message can explain a wrong exit code.
    const QByteArray errors = updater.readAllStandardError();
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QVERIFY2(updater.exitCode() == 0, errors.constData());
    // Success alone is not enough: a single warning from Qt or the updater on the error stream
    // fails the row.
    QCOMPARE(errors, QByteArray());

    const QString printed = QString::fromUtf8(updater.readAllStandardOutput());
    if (help) {
        const QString fault = TestSupport::helpTextFault(printed);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    } else {
        // The whole output is compared, so an extra line or a missing final newline fails.
        QCOMPARE(printed, QStringLiteral("updater_helper " UPDATER_VERSION "\n"));
    }
    QVERIFY(QDir(m_dir->filePath("tmp")).isEmpty());
}

// Rejected with the parser's own text and exit code 1, with a display and without one, where the
// GUI application could not even be created.
void tst_CommandLine::rejected_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("error");
    QTest::addColumn<bool>("display");
    const QList<std::tuple<const char *, QStringList, QByteArray>> cases = {
        { "undeclared option", { "--repository", "r", "--bogus" }, "Unknown option 'bogus'." },
        { "short form of an option", { "-r", "url" }, "Unknown option 'r'." },
        { "option without its value", { "--application", "a", "--repository" },
          "Missing value after '--repository'." },
        { "after Qt's own options", { "-platform", "offscreen", "--style=fusion", "--bogus" },
          "Unknown option 'bogus'." },
    };
    // Four cases, each with and without a display, give eight rows. The expected text does not
    // depend on the display: "--bogus" must give "Quorvanta Updater: Unknown option 'bogus'." and
    // a newline in both.
    for (const auto &[name, arguments, error] : cases) {
        for (const bool display : { true, false }) {
            QTest::addRow("%s, %s", name, display ? "display" : "no display")
                    << arguments << QByteArray("Quorvanta Updater: " + error + '\n') << display;
        }
    }
}

void tst_CommandLine::rejected()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, error);
    QFETCH(bool, display);
    QProcessEnvironment environment = this->environment();
    if (!display) {
        for (const char *variable : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
            environment.remove(QString::fromLatin1(variable));
    }
    QProcess updater;
    updater.setProcessEnvironment(environment);
    updater.start(UPDATER_BINARY, arguments);
    QVERIFY(updater.waitForFinished(20000));
    const QByteArray errors = updater.readAllStandardError();
    QVERIFY2(updater.exitStatus() == QProcess::NormalExit, errors.constData());
    QVERIFY2(updater.exitCode() == 1, errors.constData());
    QCOMPARE(errors, error);
    // The error belongs on the error stream alone; a script reading standard output must get
    // nothing.
    QCOMPARE(updater.readAllStandardOutput(), QByteArray());
    QVERIFY(QDir(m_dir->filePath("tmp")).isEmpty());
}

// Two rows for each of four options: left out altogether, or given with an empty value.
// "handoff-file" and "expected-version" are passed in every row but are not tested as required
// here.
void tst_CommandLine::missingRequiredValue_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("givenEmpty");
    for (const char *option : { "maintenance-tool", "repository", "application", "working-directory" }) {
        QTest::addRow("%s missing", option) << QString::fromLatin1(option) << false;
        QTest::addRow("%s empty", option) << QString::fromLatin1(option) << true;
    }
}

// Unlike the parser errors in rejected(), which end at once with exit code 1, a required value
// that is missing or empty is reported in a message box, and the updater exits with code 2 once
// the box is closed.
void tst_CommandLine::missingRequiredValue()
{
    QFETCH(QString, option);
    QFETCH(bool, givenEmpty);

    const QString handoff = m_dir->filePath("handoff");
    {
        // The inner scope closes the file, which flushes the marker text to disk before the
        // updater starts.
        QFile file(handoff);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("untouched");
    }
    // Copies of the updater stand in for the application and the maintenance tool, so that the
    // other paths name real executables and the tested option is the only thing wrong.
    QFile::copy(UPDATER_BINARY, m_dir->filePath("Quorvanta"));
    QFile::copy(UPDATER_BINARY, m_dir->filePath("maintenancetool"));
    const QList<QPair<QString, QString>> values = {
        { "maintenance-tool", m_dir->filePath("maintenancetool") },
        { "repository", "https://updates.example/repo" },
        { "application", m_dir->filePath("Quorvanta") },
        { "working-directory", m_dir->path() },
        { "handoff-file", handoff },
        { "expected-version", "1.1.0" },
    };
    // For "repository", the first row passes the other five options and no "--repository"; the
    // second also passes "--repository=". The "=" form matters: a bare "--repository" would take
    // the next argument as its value.
    QStringList arguments;
    for (const auto &[name, value] : values) {
        if (name != option)
            arguments << "--" + name << value;
        else if (givenEmpty)
            arguments << "--" + name + "=";
    }

    QProcess updater;
    updater.setProcessEnvironment(environment());
    updater.start(UPDATER_BINARY, arguments);
    QVERIFY(updater.waitForStarted());

    const QString box = X11Driver::waitForWindow(X11Driver::WindowTitle);
    QVERIFY2(!box.isEmpty(), "no message box appeared");
    // The message box, not the fixed-size update window.
    QVERIFY(X11Driver::windowSize(box) != QSize(500, 150));
    // The updater must wait for the user to close the box; exiting earlier would take the message
    // off the screen.
    QCOMPARE(updater.state(), QProcess::Running);
    X11Driver::pressKey(box, "Return");

    QVERIFY(updater.waitForFinished(20000));
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    // Checked only after a normal exit, since the exit code of a crashed process means nothing.
    QCOMPARE(updater.exitCode(), 2);

    QFile file(handoff);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The handoff file must be neither rewritten nor truncated when the update is refused.
    QCOMPARE(file.readAll(), QByteArray("untouched"));
    // No log, no lock and no cache directory: no update window was created.
    const QStringList left = QDir(m_dir->filePath("tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(", ")));
}

// The test process needs only a QCoreApplication: the windows belong to the updater and are
// reached through X11Driver.
QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_command_line.moc"
