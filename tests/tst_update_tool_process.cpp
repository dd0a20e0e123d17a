// The maintenance tool's process and what it leaves behind: writers that the tool stand-in starts
// in its group, detached in a session of their own, ignoring SIGTERM or with a child of their own,
// ended after the tool has exited; the updater's own children left alone; and the group of an
// interrupted tool ended only while its ID still names it.
#include "update_test_support.h"
#include "update_tool_process.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <unistd.h>

using namespace TestSupport;

namespace {

// The writers of the stand-in that rewrite path, found by their command line.
QList<qint64> writersOf(const QString &path)
{
    QList<qint64> found;
    const QByteArray wanted = QByteArray("--writer") + '\0' + QFile::encodeName(path) + '\0';
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        bool ok = false;
        const qint64 id = name.toLongLong(&ok);
        if (ok && !processGone(id) && readFile("/proc/" + name + "/cmdline").contains(wanted))
            found.append(id);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A process's start time and group from its /proc entry.
quint64 statField(qint64 id, int field)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(id));
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > field - 3 ? fields.at(field - 3).toULongLong() : 0;
}
quint64 startTimeOf(qint64 id) { return statField(id, 22); }
qint64 groupOf(qint64 id) { return qint64(statField(id, 5)); }

QStringList described(const QList<qint64> &ids)
{
    QStringList texts;
    for (qint64 id : ids)
        texts << QStringLiteral("PID %1 (fake_tool)").arg(id);
    return texts;
}

QStringList sortedTexts(QStringList texts)
{
    std::sort(texts.begin(), texts.end());
    return texts;
}

} // namespace

class tst_UpdateToolProcess : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void leftoversEnded_data();
    void leftoversEnded();
    void ownProcessesLeftAlone();
    void interruptedTool_data();
    void interruptedTool();

private:
    QByteArray marker() const
    {
        return "QUORVANTA_FAKE_TOOL_SCENARIO=" + m_dir->filePath("scenario.json").toUtf8();
    }
    void writeScenario(const QJsonArray &steps, int exitCode = 0);
    QProcessEnvironment environment() const;
    QString filePath() const { return m_dir->filePath("install/app.bin"); }

    std::unique_ptr<QTemporaryDir> m_dir;
    QList<qint64> m_others; // processes of the test's own to end at its end
};

void tst_UpdateToolProcess::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(writeFile(filePath(), "old content"));
}

void tst_UpdateToolProcess::cleanup()
{
    for (qint64 id : writersOf(filePath()) + m_others)
        killLeftover(id, marker());
    m_others.clear();
    m_dir.reset();
}

void tst_UpdateToolProcess::writeScenario(const QJsonArray &steps, int exitCode)
{
    const QJsonObject run{ { "steps", steps }, { "exit", exitCode } };
    QVERIFY(writeFile(m_dir->filePath("scenario.json"),
                      QJsonDocument(QJsonObject{ { "runs", QJsonArray{ run } } }).toJson()));
}

QProcessEnvironment tst_UpdateToolProcess::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUORVANTA_FAKE_TOOL_SCENARIO", m_dir->filePath("scenario.json"));
    environment.remove("QUORVANTA_FAKE_TOOL_RECORD");
    return environment;
}

void tst_UpdateToolProcess::leftoversEnded_data()
{
    QTest::addColumn<bool>("detach");
    QTest::addColumn<bool>("ignoreTerm");
    QTest::addColumn<bool>("child");
    QTest::addColumn<int>("writers");

    QTest::newRow("child in the tool's group") << false << false << false << 1;
    QTest::newRow("detached, in a session of its own") << true << false << false << 1;
    QTest::newRow("ignores SIGTERM, in the group") << false << true << false << 1;
    QTest::newRow("ignores SIGTERM, detached") << true << true << false << 1;
    QTest::newRow("detached, with a child of its own") << true << false << true << 2;
    QTest::newRow("in the group, with a child, ignoring SIGTERM") << false << true << true << 2;
}

// A tool whose writers rewrite a file of the installation after it has exited: once the leftovers
// are ended, every writer is gone and the file stays as they left it. A writer that ignores
// SIGTERM is killed after the grace.
void tst_UpdateToolProcess::leftoversEnded()
{
    QFETCH(bool, detach);
    QFETCH(bool, ignoreTerm);
    QFETCH(bool, child);
    QFETCH(int, writers);

    writeScenario({ QJsonObject{ { "spawn", "app.bin" }, { "intervalMs", 2 }, { "detach", detach },
                                 { "ignoreTerm", ignoreTerm }, { "child", child } },
                    QJsonObject{ { "out", "done\n" } } });
    UpdateToolProcess tool;
    tool.setProcessEnvironment(environment());
    tool.setWorkingDirectory(m_dir->filePath("install"));
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(FAKE_TOOL, {});
    QVERIFY(tool.waitForFinished(20000));
    const QByteArray output = tool.readAll();
    QCOMPARE(tool.exitCode(), 0);
    QVERIFY2(output.contains("spawned PID ") && output.endsWith("done\n"), output.constData());

    const QList<qint64> running = writersOf(filePath());
    QCOMPARE(running.size(), writers);
    // They write on after the tool: the file changes while the test looks. A writer truncates
    // before it writes, so an empty read is neither what was seen nor a change. Both checks stay
    // true once true, since QTRY_VERIFY evaluates its condition again after the wait.
    QByteArray seen;
    const auto sees = [&] {
        if (seen.isEmpty())
            seen = readFile(filePath());
        return !seen.isEmpty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(sees(), 15000);
    bool changed = false;
    const auto changes = [&] {
        if (!changed) {
            const QByteArray now = readFile(filePath());
            changed = !now.isEmpty() && now != seen;
        }
        return changed;
    };
    QTRY_VERIFY_WITH_TIMEOUT(changes(), 15000);

    QStringList ended;
    QString error;
    QElapsedTimer timer;
    timer.start();
    QVERIFY2(tool.endLeftovers(ended, error), qPrintable(error));
    const qint64 took = timer.elapsed();
    QCOMPARE(sortedTexts(ended), sortedTexts(described(running)));
    for (qint64 id : running)
        QVERIFY2(processGone(id), qPrintable(QString::number(id)));
    if (ignoreTerm)
        QVERIFY2(took >= 1000, qPrintable(QString::number(took)));
    else
        QVERIFY2(took < 1000, qPrintable(QString::number(took)));

    const QByteArray left = readFile(filePath());
    QVERIFY2(left.startsWith("write ") || left.isEmpty(), left.constData());
    // Nothing is left to end, and nothing wrote in the meantime.
    QVERIFY2(tool.endLeftovers(ended, error), qPrintable(error));
    QCOMPARE(ended, QStringList());
    QCOMPARE(readFile(filePath()), left);
    QVERIFY(writersOf(filePath()).isEmpty());
}

// What is not the tool's stays: a child of the updater's own that runs, and one that has exited
// but is not yet reaped while the leftovers are ended (its exit code still reaches its QProcess),
// and a process the updater started detached before the tool (adopted by the subreaper, as a
// restarted client is).
void tst_UpdateToolProcess::ownProcessesLeftAlone()
{
    const QString otherFile = m_dir->filePath("install/other.bin");
    qint64 earlier = 0;
    {
        UpdateToolProcess subreaper; // the updater is a subreaper from the start
        // Started detached through the same path as the updater's clients; its output goes
        // nowhere, so that a leftover never holds the test's.
        QProcess detached;
        detached.setProgram(FAKE_TOOL);
        detached.setArguments({ "--writer", otherFile, "5" });
        detached.setProcessEnvironment(environment());
        detached.setStandardOutputFile(QProcess::nullDevice());
        detached.setStandardErrorFile(QProcess::nullDevice());
        QVERIFY(detached.startDetached(&earlier));
        m_others << earlier;
    }
    QTRY_VERIFY_WITH_TIMEOUT(readFile(otherFile).contains("by PID " + QByteArray::number(earlier)), 5000);
    QCOMPARE(qint64(statField(earlier, 4)), qint64(::getpid()));

    // A zombie until QProcess reaps it, which takes the event loop: none runs from here until
    // the leftovers are ended.
    QProcess exiting;
    exiting.start("sh", { "-c", "exit 7" });
    QVERIFY(exiting.waitForStarted());
    const QString exitingStat = QStringLiteral("/proc/%1/stat").arg(exiting.processId());
    QDeadlineTimer zombieDeadline(5000);
    while (!readFile(exitingStat).contains(") Z ") && !zombieDeadline.hasExpired())
        QThread::msleep(5);
    QVERIFY(readFile(exitingStat).contains(") Z "));

    writeScenario({ QJsonObject{ { "spawn", "app.bin" }, { "intervalMs", 2 }, { "detach", true },
                                 { "ignoreTerm", true } },
                    QJsonObject{ { "sleep", 300 } } });
    UpdateToolProcess tool;
    tool.setProcessEnvironment(environment());
    tool.setWorkingDirectory(m_dir->filePath("install"));
    tool.start(FAKE_TOOL, {});
    QVERIFY(tool.waitForStarted());
    // Started while the tool runs, as the updater's own children.
    QProcess staying;
    staying.setProcessEnvironment(environment());
    staying.start(FAKE_TOOL, { "--writer", m_dir->filePath("install/staying.bin"), "5" });
    QVERIFY(staying.waitForStarted());
    QVERIFY(tool.waitForFinished(20000));

    QStringList ended;
    QString error;
    QVERIFY2(tool.endLeftovers(ended, error), qPrintable(error));
    QCOMPARE(ended.size(), 1);
    QVERIFY2(!processGone(staying.processId()), "the updater's own child was ended");
    QVERIFY2(!processGone(earlier), "the earlier detached process was ended");
    QVERIFY(exiting.state() == QProcess::NotRunning || exiting.waitForFinished(5000));
    QCOMPARE(exiting.exitStatus(), QProcess::NormalExit);
    QCOMPARE(exiting.exitCode(), 7);

    staying.kill();
    QVERIFY(staying.waitForFinished(5000));
}

void tst_UpdateToolProcess::interruptedTool_data()
{
    QTest::addColumn<bool>("toolRuns");
    QTest::addColumn<bool>("recordedLater");
    QTest::addColumn<bool>("ended");

    QTest::newRow("the tool and its writer") << true << false << true;
    QTest::newRow("the ID taken by an earlier process") << true << true << false;
    QTest::newRow("the tool gone, its writer left") << false << false << true;
    QTest::newRow("the tool gone, a writer older than the record") << false << true << false;
}

// The group of a tool whose updater died: a stand-in leads a group of its own (as the tool did)
// with a writer in it. Ended are its processes that started no earlier than the recorded time;
// a record later than the process that now has the ID (or than the group's members) names
// another process, and nothing is touched.
void tst_UpdateToolProcess::interruptedTool()
{
    QFETCH(bool, toolRuns);
    QFETCH(bool, recordedLater);
    QFETCH(bool, ended);

    QJsonArray steps{ QJsonObject{ { "spawn", "app.bin" }, { "intervalMs", 2 }, { "detach", false } } };
    if (toolRuns)
        steps.append(QJsonObject{ { "sleep", 60000 } });
    writeScenario(steps);
    QProcess leader;
    leader.setProcessEnvironment(environment());
    leader.setWorkingDirectory(m_dir->filePath("install"));
    leader.setChildProcessModifier([] { ::setpgid(0, 0); });
    leader.start(FAKE_TOOL, {});
    QVERIFY(leader.waitForStarted());
    const qint64 group = leader.processId();
    const quint64 started = startTimeOf(group);
    QTRY_COMPARE_WITH_TIMEOUT(writersOf(filePath()).size(), 1, 10000);
    const qint64 writer = writersOf(filePath()).first();
    QCOMPARE(groupOf(writer), group);
    // The event loop of the wait above may have seen it end already.
    if (!toolRuns)
        QVERIFY(leader.state() == QProcess::NotRunning || leader.waitForFinished(10000));

    const quint64 recorded = recordedLater ? startTimeOf(writer) + 1 : started;
    QStringList endedTexts;
    QString error;
    QVERIFY2(UpdateToolProcess::endInterruptedTool(group, recorded, endedTexts, error), qPrintable(error));
    if (ended) {
        QStringList expected = described({ writer });
        if (toolRuns)
            expected << QStringLiteral("PID %1 (fake_tool)").arg(group);
        QCOMPARE(sortedTexts(endedTexts), sortedTexts(expected));
        QVERIFY(processGone(writer));
        // The leader was the test's child: its status is still QProcess's to read.
        if (toolRuns) {
            QVERIFY(leader.state() == QProcess::NotRunning || leader.waitForFinished(5000));
            QCOMPARE(leader.exitStatus(), QProcess::CrashExit);
        }
    } else {
        QCOMPARE(endedTexts, QStringList());
        QVERIFY(!processGone(writer));
        QCOMPARE(leader.state(), toolRuns ? QProcess::Running : QProcess::NotRunning);
    }
    if (leader.state() != QProcess::NotRunning) {
        leader.kill();
        QVERIFY(leader.waitForFinished(5000));
    }
}

QTEST_GUILESS_MAIN(tst_UpdateToolProcess)
#include "tst_update_tool_process.moc"
