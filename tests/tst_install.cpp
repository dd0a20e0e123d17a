// The build installed into a temporary prefix, and client projects outside the tree built
// against it: the page's minimal client through the CMake package, installed with the updater
// and run for an update; one through pkg-config; one written for 1.0 per requested version.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QVersionNumber>

class tst_Install : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void layout();
    void installedProgram();
    void shippingExample();
    void pkgConfigClient();
    void versionCompatibility_data();
    void versionCompatibility();

private:
    QString prefix() const { return m_dir.filePath(QStringLiteral("prefix")); }
    // Configures and, when build is set, builds the project in source into a directory of its own.
    bool buildProject(const QString &source, const QString &name, const QStringList &definitions,
                      bool build, QByteArray &output) const;

    QTemporaryDir m_dir;
};

namespace {

// Runs a program to its end; true when it exited normally with 0.
bool run(const QString &program, const QStringList &arguments, QByteArray &output,
         const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
         int timeoutMs = 240000)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(timeoutMs);
    if (!finished) {
        process.kill();
        process.waitForFinished();
    }
    output = process.readAll();
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The environment of a program that must get by without a display.
QProcessEnvironment withoutDisplay(const QTemporaryDir &dir)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *variable : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        environment.remove(QString::fromLatin1(variable));
    environment.insert(QStringLiteral("HOME"), dir.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    return environment;
}

} // namespace

void tst_Install::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QByteArray output;
    QVERIFY2(run(CMAKE_COMMAND, { "--install", BUILD_DIR, "--prefix", prefix() }, output),
             output.constData());
}

// Exactly the program, the library, its header and the package: no test program, no fixture.
void tst_Install::layout()
{
    QStringList files;
    QDirIterator it(prefix(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(prefix()).relativeFilePath(it.next());
    files.sort();

    const QString package = QStringLiteral(INSTALL_LIBDIR "/cmake/QuorvantaUpdater/");
    // One file of imported locations per build type, named after it.
    const QRegularExpression perConfiguration(
            QRegularExpression::anchoredPattern(QRegularExpression::escape(package)
                                                + "QuorvantaUpdaterTargets-[a-z]+\\.cmake"));
    QCOMPARE(files.filter(perConfiguration).size(), 1);
    files.removeAll(files.filter(perConfiguration).first());

    QStringList expected = {
        QStringLiteral(INSTALL_BINDIR "/updater_helper"),
        QStringLiteral(INSTALL_INCLUDEDIR "/quorvanta/updater_launcher.h"),
        QStringLiteral(INSTALL_INCLUDEDIR "/quorvanta/update_outcome.h"),
        QStringLiteral(INSTALL_INCLUDEDIR "/quorvanta/update_check.h"),
        QStringLiteral(INSTALL_INCLUDEDIR "/quorvanta/updater_version.h"),
        QStringLiteral(INSTALL_LIBDIR "/libupdater_client.a"),
        QStringLiteral(INSTALL_LIBDIR "/pkgconfig/quorvanta-updater-client.pc"),
        package + "QuorvantaUpdaterConfig.cmake",
        package + "QuorvantaUpdaterConfigVersion.cmake",
        package + "QuorvantaUpdaterTargets.cmake",
    };
    expected.sort();
    QCOMPARE(files, expected);
}

// The installed program runs from the prefix, where the build tree is out of its reach.
void tst_Install::installedProgram()
{
    QByteArray output;
    QVERIFY2(run(prefix() + "/" INSTALL_BINDIR "/updater_helper", { "--version" }, output,
                 withoutDisplay(m_dir)),
             output.constData());
    QCOMPARE(output, QByteArray("updater_helper " UPDATER_VERSION "\n"));
}

bool tst_Install::buildProject(const QString &source, const QString &name,
                               const QStringList &definitions, bool build,
                               QByteArray &output) const
{
    const QString binary = m_dir.filePath(name);
    QStringList arguments = { "-S", source, "-B", binary,
                              "-DCMAKE_PREFIX_PATH=" + prefix() + ";" QT_PREFIX };
    for (const QString &definition : definitions)
        arguments << "-D" + definition;
    if (!run(CMAKE_COMMAND, arguments, output))
        return false;
    return !build || run(CMAKE_COMMAND, { "--build", binary, "-j", "2" }, output);
}

// The project of docs/shipping.md, as the page shows it, configures, builds and installs: the
// client, and the updater through the imported target. The installed client started with
// --update then hands over to that updater, which runs a stand-in maintenance tool there.
void tst_Install::shippingExample()
{
    QByteArray output;
    QVERIFY2(buildProject(SHIPPING_EXAMPLE, "shipping-example", {}, true, output),
             output.constData());
    const QString installation = m_dir.filePath("installation");
    QVERIFY2(run(CMAKE_COMMAND, { "--install", m_dir.filePath("shipping-example"), "--prefix",
                                  installation }, output),
             output.constData());
    const QString updater = installation + "/updater/updater_helper";
    QFile installed(prefix() + "/" INSTALL_BINDIR "/updater_helper");
    QFile copied(updater);
    QVERIFY(installed.open(QIODevice::ReadOnly) && copied.open(QIODevice::ReadOnly));
    QVERIFY(installed.readAll() == copied.readAll());
    QVERIFY(QFileInfo(updater).isExecutable());

    QVERIFY(QFile::copy(FAKE_TOOL, installation + "/maintenancetool"));
    QFile scenario(m_dir.filePath("scenario.json"));
    QVERIFY(scenario.open(QIODevice::WriteOnly));
    scenario.write(R"({"runs": [{"steps": [{"version": "1.4.2"}], "exit": 0}]})");
    scenario.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString temp = m_dir.filePath("tmp");
    QVERIFY(QDir().mkpath(temp));
    environment.insert("TMPDIR", temp);
    environment.insert("HOME", m_dir.path());
    environment.insert("XDG_DATA_HOME", m_dir.filePath("data"));
    environment.insert("XDG_STATE_HOME", m_dir.filePath("state"));
    environment.insert("XDG_RUNTIME_DIR", m_dir.path());
    environment.insert("QUORVANTA_FAKE_TOOL_SCENARIO", scenario.fileName());
    const QString toolRuns = m_dir.filePath("tool-runs");
    environment.insert("QUORVANTA_FAKE_TOOL_RECORD", toolRuns);

    // The client quits once it has answered "ready", within the library's 14 s.
    QVERIFY2(run(installation + "/quorvanta", { "--update" }, output, environment, 30000),
             output.constData());
    // The updater ends by itself once the update is in and the client started again, and
    // removes its cache directory then.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(toolRuns) && QDir(temp).isEmpty(), 60000);
    QFile record(toolRuns);
    QVERIFY(record.open(QIODevice::ReadOnly));
    const QList<QByteArray> runs = record.readAll().trimmed().split('\n');
    QCOMPARE(runs.size(), 1);
    const QStringList arguments = QJsonDocument::fromJson(runs.first())["arguments"]
                                          .toVariant().toStringList();
    QVERIFY2(arguments.contains("https://updates.example/quorvanta/stable"), runs.first().constData());
    QVERIFY(arguments.contains("update"));
    QFile components(installation + "/components.xml");
    QVERIFY(components.open(QIODevice::ReadOnly));
    QVERIFY(components.readAll().contains("1.4.2"));
}

// A client built by the compiler alone, with what pkg-config says of the installed library, that
// uses every header and checks the version at compile time.
void tst_Install::pkgConfigClient()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PKG_CONFIG_PATH", prefix() + "/" INSTALL_LIBDIR "/pkgconfig");
    QByteArray flags;
    QVERIFY2(run("pkg-config", { "--cflags", "--libs", "quorvanta-updater-client" }, flags,
                 environment),
             flags.constData());
    QByteArray version;
    QVERIFY(run("pkg-config", { "--modversion", "quorvanta-updater-client" }, version, environment));
    QCOMPARE(version.trimmed(), QByteArray(UPDATER_VERSION));

    const QString client = m_dir.filePath("pkgconfig-client");
    QStringList arguments = { "-std=c++17", "-fPIC", PKGCONFIG_CLIENT, "-o", client };
    arguments << QString::fromUtf8(flags.simplified()).split(' ');
    QByteArray output;
    QVERIFY2(run(CXX_COMPILER, arguments, output), output.constData());
    QVERIFY2(run(client, {}, output, withoutDisplay(m_dir)), output.constData());
    QCOMPARE(output, QByteArray(UPDATER_VERSION "\nnone\n"));
}

void tst_Install::versionCompatibility_data()
{
    QTest::addColumn<QString>("requested");
    QTest::addColumn<bool>("found");
    const QVersionNumber version = QVersionNumber::fromString(UPDATER_VERSION);
    const int major = version.majorVersion();
    const int minor = version.minorVersion();
    QTest::newRow("major.minor") << QString("%1.%2").arg(major).arg(minor) << true;
    QTest::newRow("major") << QString::number(major) << true;
    QTest::newRow("the very version") << QStringLiteral(UPDATER_VERSION) << true;
    QTest::newRow("a newer minor") << QString("%1.%2").arg(major).arg(minor + 1) << false;
    QTest::newRow("the next major") << QString("%1.0").arg(major + 1) << false;
    if (major > 0)
        QTest::newRow("an older major") << QString("%1.0").arg(major - 1) << false;
}

// Same major version, not older than asked for. A found package also brings Qt Core by itself,
// and a client written for 1.0 builds with the names of that release.
void tst_Install::versionCompatibility()
{
    QFETCH(QString, requested);
    QFETCH(bool, found);
    QByteArray output;
    const bool built = buildProject(VERSION_CLIENT, "version-" + requested,
                                    { "REQUESTED_VERSION=" + requested }, found, output);
    QVERIFY2(built == found, output.constData());
    if (!found) {
        const QByteArray refusal = "compatible with requested version \"" + requested.toUtf8() + '"';
        QVERIFY2(output.simplified().contains(refusal), output.constData());
        return;
    }
    const QString client = m_dir.filePath("version-" + requested + "/install_client");
    QVERIFY2(run(client, {}, output, withoutDisplay(m_dir)), output.constData());
    QVERIFY2(output.startsWith(m_dir.filePath("data").toUtf8()), output.constData());
}

QTEST_GUILESS_MAIN(tst_Install)
#include "tst_install.moc"
