// The updater's Tool Help process query on a Windows system (Wine), against running copies of the
// client stand-in under chosen names and in several directories.
#include "update_test_support.h"
#include "wine_driver.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace TestSupport;

class tst_WindowsProcesses : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void running_data();
    void running();

private:
    QTemporaryDir m_dir;
    // Relative path of each running copy, and its process ID.
    QMap<QString, QString> m_copies;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

void tst_WindowsProcesses::initTestCase()
{
    QVERIFY(!qEnvironmentVariableIsEmpty("WINEPREFIX"));
    QVERIFY(m_dir.isValid());
    const QString record = m_dir.filePath("client-starts");
    const QStringList copies = { "a/Quorvanta.exe", "b/QUORVANTA.EXE", "Клиент Кворванта.exe" };
    for (const QString &copy : copies) {
        const QFileInfo target(m_dir.filePath(copy));
        QVERIFY(WineDriver::installProgram(WineDriver::fixture("fake_client.exe"),
                                           target.absolutePath(), target.fileName()));
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = WineDriver::standInEnvironment(m_dir);
        environment.insert("QUORVANTA_FAKE_CLIENT_STAY_MS", "-1");
        process->setProcessEnvironment(environment);
        process->start("wine", { WineDriver::nativePath(target.filePath()) });
        QVERIFY(process->waitForStarted());
        // Stored before the wait, so the expected record count includes this copy and the cleanup
        // reaches it even if the wait fails.
        m_processes.push_back(std::move(process));
        // Started one after the other, so that each record line names its copy.
        QTRY_COMPARE_WITH_TIMEOUT(readRecords(record).size(), int(m_processes.size()), 60000);
        // For the second copy the wait ends at two records, so the last one holds the ID of
        // b/QUORVANTA.EXE.
        m_copies.insert(copy, QString::number(readRecords(record).last().value("pid").toInteger()));
    }
}

void tst_WindowsProcesses::cleanupTestCase()
{
    for (const auto &process : m_processes) {
        process->kill();
        process->waitForFinished();
    }
}

void tst_WindowsProcesses::running_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("expected");
    const QStringList latin = { "a/Quorvanta.exe", "b/QUORVANTA.EXE" };
    QTest::newRow("as written, in two directories and two spellings") << "Quorvanta.exe" << latin;
    QTest::newRow("upper case") << "QUORVANTA.EXE" << latin;
    QTest::newRow("lower case") << "quorvanta.exe" << latin;
    QTest::newRow("Cyrillic, other case") << "КЛИЕНТ кворванта.EXE" << QStringList{ "Клиент Кворванта.exe" };
    // This row and the next three expect an empty list: only the whole name, extension included,
    // may match.
    QTest::newRow("without the extension") << "Quorvanta" << QStringList();
    QTest::newRow("a prefix of the name") << "Quorvanta.ex" << QStringList();
    QTest::newRow("the name plus more") << "Quorvanta.exe2" << QStringList();
    QTest::newRow("no such program") << "Клиент.exe" << QStringList();
}

void tst_WindowsProcesses::running()
{
    QFETCH(QString, name);
    QFETCH(QStringList, expected);
    QStringList expectedIds;
    for (const QString &copy : expected)
        expectedIds << m_copies.value(copy);
    QStringList found = WineDriver::runningProcesses(name);
    // Both lists are sorted as text, so the query may return the IDs in any order, but an extra or
    // missing one still fails.
    found.sort();
    expectedIds.sort();
    QCOMPARE(found, expectedIds);
}

QTEST_GUILESS_MAIN(tst_WindowsProcesses)
#include "tst_windows_processes.moc"
