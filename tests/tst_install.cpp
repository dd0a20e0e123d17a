// The build installed into a temporary prefix, and client projects outside the tree built
// against it through the CMake package: the page's minimal client and one per requested version.
#include <QDir>
#include <QDirIterator>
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
         const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(240000);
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
        QStringLiteral(INSTALL_LIBDIR "/libupdater_client.a"),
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

// The project of docs/shipping.md, as the page shows it, configures, builds and runs.
void tst_Install::shippingExample()
{
    QByteArray output;
    QVERIFY2(buildProject(SHIPPING_EXAMPLE, "shipping-example", {}, true, output),
             output.constData());
    const QString client = m_dir.filePath("shipping-example/quorvanta");
    QVERIFY2(run(client, {}, output, withoutDisplay(m_dir)), output.constData());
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

// Same major version, not older than asked for. A found package also brings Qt Core by itself
// and the header under its short name.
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
