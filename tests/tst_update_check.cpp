// The library's check for updates: what it makes of the maintenance tool's answers (the real
// tool's are in tst_ifw), and a tool that cannot be started or does not end, against the
// stand-in tool.
#include <quorvanta/update_check.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Quorvanta;

// Exercises UpdateCheck at two levels. The interpret() table passes an exit code and raw output
// straight to the static UpdateCheck::interpret(), so no process is started. The other two tests
// run a whole check with start() and read the result carried by its finished signal, which needs a
// turning event loop. Paths and records live in a temporary directory made by each of those tests.
class tst_UpdateCheck : public QObject
{
    Q_OBJECT

private slots:
    void interpret_data();
    void interpret();
    void toolNotStarted();
    void toolEndedAfterLimit();
};

namespace {

const QByteArray LogLines = QByteArrayLiteral(
        "[0] Arguments: maintenancetool, --set-temp-repository, file:///r, check-updates\n"
        "[1] Fetching latest update information...\n");
// The second id begins with the whole of the first, so matching by prefix would return two updates
// where interpret() expects one.
const QByteArray Listed = QByteArrayLiteral(
        "<?xml version=\"1.0\"?>\n<updates>\n"
        "    <update name=\"Quorvanta\" version=\"2.0.0\" size=\"1814255\" id=\"com.trelvinox.murmurnet\"/>\n"
        "    <update name=\"Runtime\" version=\"1.1.0\" size=\"12328\" id=\"com.trelvinox.murmurnet.runtime\"/>\n"
        "</updates>\n");

// Runs one check to its end and returns its result. On a timeout or a repeated signal it returns a
// default-constructed result, which callers notice through their comparisons of the error text.
UpdateCheckResult finishedCheck(const UpdateCheck::Options &options)
{
    UpdateCheck check(options);
    QSignalSpy finished(&check, &UpdateCheck::finished);
    check.start();
    // wait() only counts a signal that arrives while it runs, so a check that emitted finished
    // inside start() would time out here.
    if (!finished.wait(30000) || finished.size() != 1)
        return UpdateCheckResult();
    return finished.first().first().value<UpdateCheckResult>();
}

} // namespace

void tst_UpdateCheck::interpret_data()
{
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("version");
    QTest::addColumn<qint64>("size");

    // Of the two listed updates only the one with the requested id is kept, hence 2.0.0 and
    // 1814255, not 1.1.0 and 12328.
    QTest::newRow("the package and another") << 0 << LogLines + Listed << int(UpdateCheckResult::Available)
                                             << "2.0.0" << qint64(1814255);
    // Text after the closing tag is no XML, yet must not spoil the list before it.
    QTest::newRow("log lines after the list") << 0 << LogLines + Listed + "[30] Warning: done\n"
                                              << int(UpdateCheckResult::Available) << "2.0.0" << qint64(1814255);
    // A missing size attribute is reported as -1, which keeps it apart from a real size of 0.
    QTest::newRow("no size") << 0
                             << QByteArray("<?xml version=\"1.0\"?><updates><update name=\"Q\" version=\"3.1\" "
                                           "id=\"com.trelvinox.murmurnet\"/></updates>")
                             << int(UpdateCheckResult::Available) << "3.1" << qint64(-1);
    QTest::newRow("another package only")
            << 0
            << QByteArray("<?xml version=\"1.0\"?><updates><update name=\"R\" version=\"1.1.0\" size=\"1\" "
                          "id=\"com.trelvinox.murmurnet.runtime\"/></updates>")
            << int(UpdateCheckResult::None) << QString() << qint64(0);
    // The warning alone separates this from "no answer at all": both exit with 0 and carry no
    // list, but only this one counts as None.
    QTest::newRow("none") << 0 << LogLines + "[20] Warning: There are currently no updates available.\n"
                          << int(UpdateCheckResult::None) << QString() << qint64(0);
    QTest::newRow("unreachable") << 1 << LogLines + "[10] Warning: Network error while downloading\n"
                                 << int(UpdateCheckResult::Failed) << QString() << qint64(0);
    // A list would not count either when the tool says it failed.
    QTest::newRow("a list, and a failure") << 1 << LogLines + Listed << int(UpdateCheckResult::Failed)
                                           << QString() << qint64(0);
    QTest::newRow("no answer at all") << 0 << LogLines << int(UpdateCheckResult::Failed) << QString()
                                      << qint64(0);
    // The cut falls inside the version attribute, so a partial "2" must not pass for an available
    // version.
    QTest::newRow("a list cut short")
            << 0 << QByteArray("<?xml version=\"1.0\"?>\n<updates>\n    <update name=\"Q\" version=\"2")
            << int(UpdateCheckResult::Failed) << QString() << qint64(0);
    // Well-formed XML with exit code 0 is still a failure when it holds no updates list.
    QTest::newRow("another document") << 0 << QByteArray("<?xml version=\"1.0\"?>\n<localpackages/>\n")
                                      << int(UpdateCheckResult::Failed) << QString() << qint64(0);
}

void tst_UpdateCheck::interpret()
{
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    QFETCH(int, status);
    QFETCH(QString, version);
    QFETCH(qint64, size);
    const UpdateCheckResult result =
            UpdateCheck::interpret(exitCode, output, QStringLiteral("com.trelvinox.murmurnet"));
    QCOMPARE(int(result.status), status);
    QCOMPARE(result.output, output);
    // An error text is present exactly when the status is Failed; None is an answer, not an error.
    QCOMPARE(result.error.isEmpty(), status != UpdateCheckResult::Failed);
    // For None and Failed the version and size columns are mere fillers, never compared.
    if (status != UpdateCheckResult::Available) {
        QCOMPARE(result.updates.size(), 0);
        return;
    }
    QCOMPARE(result.updates.size(), 1);
    QCOMPARE(result.updates.first().id, QStringLiteral("com.trelvinox.murmurnet"));
    QCOMPARE(result.updates.first().version, version);
    QCOMPARE(result.updates.first().size, size);
}

void tst_UpdateCheck::toolNotStarted()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    UpdateCheck::Options options;
    // The directory is new and empty, so this path names no file.
    options.maintenanceTool = dir.filePath("maintenancetool");
    options.repository = QStringLiteral("file:///nowhere");
    const UpdateCheckResult result = finishedCheck(options);
    QCOMPARE(int(result.status), int(UpdateCheckResult::Failed));
    QVERIFY2(result.error.startsWith("Не удалось запустить " + options.maintenanceTool), qPrintable(result.error));

    // The tool is still missing here, so getting the parameter error shows that empty parameters
    // are reported ahead of a failed start.
    options.repository.clear();
    QCOMPARE(finishedCheck(options).error, QStringLiteral("Не заданы обязательные параметры обновления."));
}

// A tool that neither answers nor ends is ended at the limit, and what it printed is kept.
void tst_UpdateCheck::toolEndedAfterLimit()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile scenario(dir.filePath("scenario.json"));
    QVERIFY(scenario.open(QIODevice::WriteOnly));
    // The sleep of 120 s outlasts both the 2 s limit and the 20 s wait below, so the tool cannot
    // finish by itself in time.
    scenario.write(R"({"runs": [{"steps": [{"out": "fetching\n"}, {"sleep": 120000}], "exit": 0}]})");
    scenario.close();
    // The tool inherits the environment, so both variables must be set before start().
    qputenv("QUORVANTA_FAKE_TOOL_SCENARIO", scenario.fileName().toUtf8());
    qputenv("QUORVANTA_FAKE_TOOL_RECORD", dir.filePath("tool-runs").toUtf8());

    UpdateCheck::Options options;
    options.maintenanceTool = QStringLiteral(FAKE_TOOL);
    options.repository = QStringLiteral("file:///r");
    // 2000 ms appears as 2 seconds in the expected error text.
    options.timeoutMs = 2000;
    UpdateCheck check(options);
    QSignalSpy finished(&check, &UpdateCheck::finished);
    check.start();
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.size(), 1);
    const UpdateCheckResult result = finished.first().first().value<UpdateCheckResult>();
    QCOMPARE(int(result.status), int(UpdateCheckResult::Failed));
    QCOMPARE(result.error, QStringLiteral("Maintenance tool не ответил за 2 с."));
    QVERIFY2(result.output.contains("fetching"), result.output.constData());
    QVERIFY(!check.isRunning());
    QFile record(dir.filePath("tool-runs"));
    QVERIFY(record.open(QIODevice::ReadOnly));
    // toInteger() gives 0 for a missing or unreadable pid, which the next check rejects before a
    // path is built from it.
    const qint64 pid = QJsonDocument::fromJson(record.readLine())["pid"].toInteger();
    QVERIFY(pid > 0);
    // Linux keeps the /proc entry of a killed process until its parent reaps it, so this needs the
    // tool both ended and waited for.
    QVERIFY2(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)), "the tool runs on");
    // Nothing more follows the one signal.
    QTest::qWait(500);
    QCOMPARE(finished.size(), 1);
}

QTEST_GUILESS_MAIN(tst_UpdateCheck)
#include "tst_update_check.moc"
