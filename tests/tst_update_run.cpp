// The backup and tool run and both ends of a run, driven in process: the dialog goes through the
// whole workflow against the maintenance tool and client stand-ins, and the test plays the client
// (the handoff) and the user (the message boxes).
#include "update_dialog.h"
#include "update_hang_watch.h"
#include "update_identity.h"
#include "update_test_support.h"

#include <QLabel>
#include <QLockFile>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// The Cyrillic path segment makes the log and command-line comparisons cover text outside ASCII:
// the log is compared as UTF-8 bytes, the tool's argument as a string.
const QString Repository = QStringLiteral("https://updates.example/quorvanta/репозиторий");
// An argument with a space, a non-ASCII one and an empty one. The restarted client has to receive
// the same four, so joining and resplitting them, or dropping the empty one, fails
// verifyClientRestarted().
const QStringList ClientArguments = { "--profile", "рабочий профиль", "-x", "" };
// These message texts are compared for equality with the box, the handoff and the log, so a change
// of wording in the updater has to be repeated here.
const QString ExitCodeText = QStringLiteral("Maintenance tool завершился с кодом %1.");
const QString CrashText = QStringLiteral("Maintenance tool аварийно завершился (сигнал %1).");
const QString CancelledText = QStringLiteral(
        "Обновление отменено: осталась работающая копия Quorvanta. Закройте все окна приложения, "
        "включая тестовую версию, и повторите обновление.");
const QString VersionText = QStringLiteral(
        "Установщик завершился, но версия %1 не установлена. Проверьте журнал и повторите "
        "обновление.");
// Kept as bytes and turned into a string with fromUtf8() when put into a JSON step. The rows that
// use it pair it with exit code 6.
const QByteArray EssentialText = "Essential components updated successfully. Please restart "
                                 "maintenancetool to update other components.\n";

// A step is an object whose key selects the action, which is also how expectedOutput() tells steps
// apart. Actions that need a second value, such as "write" with "content", are spelled out as
// objects instead.
QJsonObject step(const char *key, const QJsonValue &value)
{
    return QJsonObject{ { QLatin1String(key), value } };
}

// What a real update does to the sample installation: a file changed, one deleted with its
// directory, one added, progress on both channels.
QJsonArray updateSteps(const QString &version)
{
    // The targets are chosen against the tree that init() builds: lib/data.bin and share exist
    // there, plugins does not. The line on standard error ends in CR LF, and since the log is
    // compared byte for byte, the CR has to survive.
    QJsonArray steps{
        step("out", "Fetching meta information from remote repositories...\n"),
        QJsonObject{ { "write", "lib/data.bin" }, { "content", "new data" } },
        step("delete", "share"),
        QJsonObject{ { "write", "plugins/new.so" }, { "content", "added by the update" } },
        step("err", "warning: something on standard error\r\n"),
        step("out", "Components updated successfully.\n"),
    };
    // With an empty version no step touches components.xml, so it keeps the 1.0.0 that init()
    // wrote.
    if (!version.isEmpty())
        steps.append(step("version", version));
    return steps;
}

QJsonObject run(const QJsonArray &steps, int exitCode = 0, bool crash = false)
{
    return QJsonObject{ { "steps", steps }, { "exit", exitCode }, { "crash", crash } };
}

// The steps come in by value, so the caller's array can be reused for the next row. The markers go
// to different channels, so they are only found together if the updater looks at both outputs.
QJsonArray withMarkers(QJsonArray steps, bool first, bool second, int fillerAfter = 0)
{
    if (first)
        steps.append(step("out", "Running: stopProcessesForUpdates\n"));
    if (second)
        steps.append(step("err", "Update aborted!\n"));
    // The two markers take 33 + 16 = 49 bytes. After 16000 filler bytes they still lie within the
    // last 16384 bytes (16049 in all); after 16384 filler bytes the tail holds nothing but filler.
    if (fillerAfter > 0)
        steps.append(step("filler", fillerAfter));
    return steps;
}

// What the tool stand-in prints for a run, both channels in the order written.
QByteArray expectedOutput(const QJsonObject &run)
{
    QByteArray output;
    for (const QJsonValue &value : run.value("steps").toArray()) {
        const QJsonObject step = value.toObject();
        if (step.contains("out"))
            output += step.value("out").toString().toUtf8();
        else if (step.contains("err"))
            output += step.value("err").toString().toUtf8();
        else if (step.contains("filler")) {
            const int size = step.value("filler").toInt();
            QByteArray filler;
            // Lines of 80 bytes are added until the size is reached and the surplus is cut off.
            // 16000 gives exactly 200 lines; 16384 gives 204 lines and 64 dots without a newline.
            while (filler.size() < size)
                filler += QByteArray(79, '.') + '\n';
            output += filler.left(size);
        }
    }
    return output;
}

} // namespace

class tst_UpdateRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void hangLimitOnlyShortens_data();
    void hangLimitOnlyShortens();
    void outcome_data();
    void outcome();
    void componentsXmlDirectory();
    void ownFilesOutsideInstallation();
    void workingDirectoryResolvedOnce();
    void backupRefused();
    void toolNotStartable();
    void crashReportedWithExitCodeZero();
    void writerLeftByToolEnded_data();
    void writerLeftByToolEnded();
    void restoreFails();
    void secondOutcomeChangesNothing();
    void newVersionDoesNotStart_data();
    void newVersionDoesNotStart();

private:
    std::unique_ptr<UpdateDialog> makeDialog(const QString &expectedVersion,
                                             const QString &tool = QString());
    void writeScenario(const QJsonArray &runs);
    int runUntilQuit(int timeoutMs);
    QString installPath(const QString &relative = QString()) const
    {
        // The root is returned without a trailing slash, because it is compared as a string with
        // the working directory that the tool and the client record.
        return relative.isEmpty() ? m_dir->filePath("install") : m_dir->filePath("install/" + relative);
    }
    // The variable is read at each call, so the result follows a test that changes XDG_STATE_HOME.
    // ownFilesOutsideInstallation() does that and therefore works out its expected path itself.
    QString stateDir() const { return stateDirIn(qEnvironmentVariable("XDG_STATE_HOME")); }
    // The installation's own log, beside its lock in the state directory.
    QString logPath() const
    {
        QString error;
        return QDir(stateDir()).filePath("Quorvanta-update-" + UpdateIdentity::key(installPath(), error)
                                         + ".log");
    }
    // Both record files are read anew at each call, which lets QTRY macros poll for a process that
    // has not recorded itself yet.
    QList<QJsonObject> recordedToolRuns() const { return readRecords(m_dir->filePath("tool-runs")); }
    QList<QJsonObject> clientStarts() const { return readRecords(m_dir->filePath("client-starts")); }
    void verifyFailureReported(UpdateDialog *dialog, const BoxDismisser &user, const QString &details);
    void verifyClientRestarted(bool expected);
    void verifyRestored();

    // Holds the installation, scenario, handoff and records of one test. Dialogs are locals of the
    // test functions, so they are destroyed before cleanup() removes this directory.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_clientName;
    // The installation as it stood before the run, and so the state a failed update has to return
    // to.
    QMap<QString, FileState> m_before;
    QByteArray m_oldTmpDir;
};

void tst_UpdateRun::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("Quorvanta Updater"));
    // Saved once before the first test, because TMPDIR belongs to the whole process and a value
    // set by one test would carry over to the next.
    m_oldTmpDir = qgetenv("TMPDIR");
}

void tst_UpdateRun::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // A QVERIFY that fails in init() makes Qt Test skip the test function, so no test runs on a
    // half-built installation.
    QVERIFY(useSandbox(*m_dir));

    m_clientName = uniqueClientName();
    QVERIFY(QDir().mkpath(installPath()));
    // The client is a real executable under a name new to this test, so a search for running
    // processes by its path cannot hit a client of another test.
    QVERIFY(QFile::copy(FAKE_CLIENT, installPath(m_clientName)));
    QVERIFY(writeFile(installPath("bin/helper.sh"), "#!/bin/sh\necho helper\n"));
    // Owner read, write and execute plus read for others is mode 0704, which a newly created file
    // would not normally get. A restore that brings back the content alone leaves a different
    // mode.
    QVERIFY(QFile::setPermissions(installPath("bin/helper.sh"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                          | QFileDevice::ExeOwner | QFileDevice::ReadOther));
    // Random bytes cover zeros, line ends and values that are not valid UTF-8, so a copy that
    // treats the file as text would damage it. bounded(256) yields 0 to 255, the full range of a
    // byte.
    QByteArray data(300000, '\0');
    for (char &byte : data)
        byte = char(QRandomGenerator::global()->bounded(256));
    QVERIFY(writeFile(installPath("lib/data.bin"), data));
    // A name with a space and Cyrillic letters in a directory that also has a Cyrillic name. The
    // sample update deletes the whole of share, so a restore has to create the directories again
    // as well as the file.
    QVERIFY(writeFile(installPath("share/переводы/ru файл.qm"), "перевод"));
    QVERIFY(writeFile(installPath(".hidden"), "hidden"));
    QVERIFY(writeFile(installPath("empty.txt"), QByteArray()));
    // Version 1.0.0 is what the rows expecting "1.0.0" rely on: there the record is right before
    // the tool has done anything.
    QVERIFY(writeFile(installPath("components.xml"), componentsXml("1.0.0")));
    QVERIFY(writeFile(installPath("downloads/update.7z"), "not backed up"));
    // Taken last, when the whole tree is in place; a file written after this would count as a
    // difference.
    m_before = snapshot(installPath());
}

void tst_UpdateRun::cleanup()
{
    qputenv("TMPDIR", m_oldTmpDir);
    m_dir.reset();
}

// Builds the dialog without starting the work, which begins once it is shown. Tests use the gap to
// connect to m_process or to set up the run by hand.
std::unique_ptr<UpdateDialog> tst_UpdateRun::makeDialog(const QString &expectedVersion,
                                                        const QString &tool)
{
    return std::make_unique<UpdateDialog>(tool.isEmpty() ? QStringLiteral(FAKE_TOOL) : tool,
                                          Repository, installPath(m_clientName), installPath(),
                                          m_dir->filePath("handoff"), ClientArguments,
                                          expectedVersion);
}

// Has to be called before the tool starts. A QVERIFY that fails in a helper like this returns from
// the helper only; the test is marked as failed but its body goes on.
void tst_UpdateRun::writeScenario(const QJsonArray &runs)
{
    QVERIFY(writeFile(m_dir->filePath("scenario.json"),
                      QJsonDocument(QJsonObject{ { "runs", runs } }).toJson()));
}

// Runs the event loop as the program's entry point does; returns its result, or -1 on timeout.
int tst_UpdateRun::runUntilQuit(int timeoutMs)
{
    QTimer guard;
    guard.setSingleShot(true);
    // The -1 cannot be confused with the 0 of a normal quit. The timer is a local, so once exec()
    // has returned it is destroyed and cannot end a later event loop.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
    guard.start(timeoutMs);
    return QCoreApplication::exec();
}

void tst_UpdateRun::verifyFailureReported(UpdateDialog *dialog, const BoxDismisser &user,
                                          const QString &details)
{
    QVERIFY(dialog->m_run->m_finished);
    QCOMPARE(user.boxes.size(), 1);
    QCOMPARE(user.boxes.first().title, QStringLiteral("Ошибка обновления Quorvanta"));
    QCOMPARE(user.boxes.first().icon, QMessageBox::Critical);
    const QString text = details + "\n\nЛог: " + logPath();
    QCOMPARE(user.boxes.first().text, text);

    // The client learns exactly what the user was shown, the log's path included.
    QCOMPARE(readFile(m_dir->filePath("handoff")), "error\n" + text.toUtf8());
    const QByteArray errorLine = "\nUpdate error: " + details.toUtf8() + "\n";
    QVERIFY(endsWithBeforeRestart(dialog->m_run->m_logTail, errorLine));
    const QByteArray log = readFile(logPath());
    QVERIFY2(log.startsWith("Repository: " + Repository.toUtf8() + "\n"), log.constData());
    QVERIFY2(endsWithBeforeRestart(log, errorLine), log.constData());

    QCOMPARE(dialog->m_progressBar->minimum(), 0);
    QCOMPARE(dialog->m_progressBar->maximum(), 1);
    QCOMPARE(dialog->m_progressBar->value(), 0);
    QVERIFY(dialog->m_closeButton->isVisible());
    QVERIFY(dialog->isVisible());
}

void tst_UpdateRun::verifyClientRestarted(bool expected)
{
    if (expected) {
        // The client starts as a process of its own and records itself some time later, so the
        // count is polled for up to ten seconds.
        QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), 1, 10000);
        const QJsonObject start = clientStarts().first();
        QCOMPARE(toStringList(start.value("arguments")), ClientArguments);
        QCOMPARE(start.value("workingDirectory").toString(), installPath());
    } else {
        // The failure exit has returned (the box is gone), and with it the one moment a start
        // could have happened: a client started then still runs or has recorded itself.
        QVERIFY(processesRunning(installPath(m_clientName)).isEmpty());
        // The records are read after the check for running processes. In the other order a client
        // could record itself and exit between the two checks and be missed by both.
        QCOMPARE(clientStarts().size(), 0);
    }
}

// Every backed-up file is back as it was, and nothing else is there: what the update added went
// aside.
void tst_UpdateRun::verifyRestored()
{
    const QMap<QString, FileState> now = snapshot(installPath());
    // Comparing the maps as a whole catches missing, changed and surplus files alike; the
    // differences are worked out for the failure message.
    QVERIFY2(now == m_before, qPrintable(differences(m_before, now)));
}

void tst_UpdateRun::outcome_data()
{
    QTest::addColumn<QJsonArray>("runs");
    QTest::addColumn<QString>("expectedVersion");
    QTest::addColumn<QString>("failure"); // empty: the update succeeds
    // How often the tool must have been started. Several rows list more runs than this: the
    // surplus one would succeed or change the outcome, so a start too many shows up instead of
    // failing for lack of a scenario.
    QTest::addColumn<int>("toolRuns");

    const QJsonArray update = updateSteps("1.1.0");
    // The copy matters: << appends to the array in place, and update is used again by the rows
    // below.
    const QJsonArray essential = QJsonArray(update) << step("out", QString::fromUtf8(EssentialText));
    // Exit code 3 is the tool's answer that there is nothing to do. What it means for the updater
    // depends on the run before it and on the installed version, as the last rows show.
    const QJsonObject noUpdates = run({ step("out", "No updates available.\n") }, 3);

    QTest::newRow("success with version check") << QJsonArray{ run(update) } << "1.1.0" << "" << 1;
    QTest::newRow("success without version check")
            << QJsonArray{ run(updateSteps(QString())) } << "" << "" << 1;
    // The markers count only together with a non-zero exit code. With 0 the run is a success even
    // though "Update aborted!" is in the output.
    QTest::newRow("both markers but exit code 0")
            << QJsonArray{ run(withMarkers(update, true, true)) } << "1.1.0" << "" << 1;
    // The steps have already installed 1.1.0 here, so the exit code alone decides that the update
    // failed and everything is rolled back.
    QTest::newRow("non-zero exit code")
            << QJsonArray{ run(update, 1) } << "1.1.0" << ExitCodeText.arg(1) << 1;
    QTest::newRow("exit code 255") << QJsonArray{ run(update, 255) } << "" << ExitCodeText.arg(255) << 1;
    // SIGABRT is signal 6: a crash, whatever number Qt reports, is never the essential-update code.
    QTest::newRow("crash") << QJsonArray{ run(update, 0, true), run({}) } << "1.1.0"
                           << CrashText.arg(6) << 1;
    QTest::newRow("both markers") << QJsonArray{ run(withMarkers(update, true, true), 1) }
                                  << "1.1.0" << CancelledText << 1;
    // 16000 bytes of filler leave both markers inside the 16384 byte tail, so the run is still
    // recognised as cancelled. The row with 16384 bytes below is the other side of that limit and
    // falls back to the plain exit code text.
    QTest::newRow("both markers then 16000 bytes")
            << QJsonArray{ run(withMarkers(update, true, true, 16000), 1) } << "1.1.0"
            << CancelledText << 1;
    QTest::newRow("only the first marker")
            << QJsonArray{ run(withMarkers(update, true, false), 1) } << "1.1.0"
            << ExitCodeText.arg(1) << 1;
    QTest::newRow("only the second marker")
            << QJsonArray{ run(withMarkers(update, false, true), 1) } << "1.1.0"
            << ExitCodeText.arg(1) << 1;
    QTest::newRow("markers pushed out of the tail")
            << QJsonArray{ run(withMarkers(update, true, true, 16384), 1) } << "1.1.0"
            << ExitCodeText.arg(1) << 1;
    // The tool reports success with code 0 but records 1.0.5 where 1.1.0 is expected, so the
    // result is a failure and is rolled back.
    QTest::newRow("version not installed")
            << QJsonArray{ run(updateSteps("1.0.5")) } << "1.1.0" << VersionText.arg("1.1.0") << 1;
    QTest::newRow("no components.xml")
            << QJsonArray{ run(QJsonArray(update) << step("delete", "components.xml")) } << "1.1.0"
            << VersionText.arg("1.1.0") << 1;
    // Whatever the tool leaves at the name is looked at without waiting or following a link.
    QTest::newRow("components.xml a FIFO")
            << QJsonArray{ run(QJsonArray(update) << step("fifo", "components.xml")) } << "1.1.0"
            << VersionText.arg("1.1.0") << 1;
    // record.xml names the right version, so following the link would let the check pass. The
    // expected failure shows that only a regular file at that name is accepted.
    QTest::newRow("components.xml a link to the right record")
            << QJsonArray{ run(QJsonArray(update) << QJsonObject{ { "write", "record.xml" },
                                                                  { "content", QString::fromUtf8(componentsXml("1.1.0")) } }
                                                  << QJsonObject{ { "link", "components.xml" },
                                                                  { "target", "record.xml" } }) }
            << "1.1.0" << VersionText.arg("1.1.0") << 1;
    // 4 * 1024 * 1024 = 4194304 bytes is the largest record accepted; the next row adds one byte
    // and fails. Both start from steps without a version, so the padded record is the only one
    // written.
    QTest::newRow("components.xml of exactly 4 MiB")
            << QJsonArray{ run(QJsonArray(updateSteps(QString()))
                               << QJsonObject{ { "version", "1.1.0" }, { "padTo", 4194304 } }) }
            << "1.1.0" << "" << 1;
    QTest::newRow("components.xml one byte over 4 MiB")
            << QJsonArray{ run(QJsonArray(updateSteps(QString()))
                               << QJsonObject{ { "version", "1.1.0" }, { "padTo", 4194305 } }) }
            << "1.1.0" << VersionText.arg("1.1.0") << 1;

    // Forced and essential components: the tool asks to be run once more.
    QTest::newRow("essential, then nothing left") << QJsonArray{ run(essential, 6), noUpdates }
                                                  << "1.1.0" << "" << 2;
    QTest::newRow("essential, then the rest")
            << QJsonArray{ run(essential, 6),
                           run({ QJsonObject{ { "write", "plugins/rest.so" }, { "content", "rest" } } }) }
            << "1.1.0" << "" << 2;
    // The first run has already changed the installation when the second fails. The restore goes
    // back to the state before both, which is what m_before holds.
    QTest::newRow("essential, then failure") << QJsonArray{ run(essential, 6), run({}, 1) }
                                             << "1.1.0" << ExitCodeText.arg(1) << 2;
    QTest::newRow("essential, then crash") << QJsonArray{ run(essential, 6), run({}, 0, true) }
                                           << "1.1.0" << CrashText.arg(6) << 2;
    // Code 6 earns one more run, not a loop: the second 6 is reported as an ordinary failure. The
    // third entry would succeed if it were ever started.
    QTest::newRow("essential twice") << QJsonArray{ run(essential, 6), run(essential, 6), run({}) }
                                     << "1.1.0" << ExitCodeText.arg(6) << 2;
    QTest::newRow("essential, then nothing left, version not installed")
            << QJsonArray{ run(QJsonArray(updateSteps("1.0.5")) << step("out", QString::fromUtf8(EssentialText)), 6),
                           noUpdates }
            << "1.1.0" << VersionText.arg("1.1.0") << 2;
    // The markers are judged before the code 3, which would otherwise end this second run as
    // "nothing left".
    QTest::newRow("essential, then 3 with both markers")
            << QJsonArray{ run(essential, 6), run(withMarkers({}, true, true), 3) } << "1.1.0"
            << CancelledText << 2;
    // The installed version is 1.0.0 and 1.1.0 is expected, so having nothing to update is a
    // failure. It is reported by its exit code and not with the text about a version that was not
    // installed.
    QTest::newRow("nothing to update on the first run")
            << QJsonArray{ noUpdates, run(update) } << "1.1.0" << ExitCodeText.arg(3) << 1;
    // An earlier run updated it, and its updater died before it said so.
    QTest::newRow("nothing to update, the expected version installed already")
            << QJsonArray{ noUpdates, run(update) } << "1.0.0" << "" << 1;
    QTest::newRow("nothing to update, no expected version")
            << QJsonArray{ noUpdates, run(update) } << "" << ExitCodeText.arg(3) << 1;
    // Even with the expected version in place the markers win: a cancelled run is not taken as
    // proof that no update was needed.
    QTest::newRow("nothing to update with both markers, the expected version installed")
            << QJsonArray{ run(withMarkers({ step("out", "No updates available.\n") }, true, true), 3),
                           run(update) }
            << "1.0.0" << CancelledText << 1;
}

void tst_UpdateRun::outcome()
{
    QFETCH(QJsonArray, runs);
    QFETCH(QString, expectedVersion);
    QFETCH(QString, failure);
    QFETCH(int, toolRuns);
    writeScenario(runs);

    ClientStandIn client(m_dir->filePath("handoff"));
    BoxDismisser user;
    auto dialog = makeDialog(expectedVersion);
    dialog->show();

    QList<QJsonObject> runsSeen;
    // The first run found nothing to update, with the expected version in place.
    const bool alreadyInstalled = failure.isEmpty() && runs.first().toObject().value("exit").toInt() == 3;
    if (failure.isEmpty()) {
        QElapsedTimer quit;
        QObject::connect(dialog->m_progressBar, &QProgressBar::valueChanged, [&](int value) {
            if (value == 1)
                quit.start();
        });
        const int result = runUntilQuit(60000);
        QVERIFY2(result == 0, qPrintable(QStringLiteral("status \"%1\", boxes %2, log tail:\n%3")
                                                 .arg(dialog->m_statusLabel->text())
                                                 .arg(user.boxes.size())
                                                 .arg(QString::fromUtf8(dialog->m_run->m_logTail.right(600)))));
        // The program quits by itself, half a second after the success end.
        QVERIFY(quit.isValid());
        QVERIFY2(quit.elapsed() >= 450, qPrintable(QString::number(quit.elapsed())));
        QVERIFY(user.boxes.isEmpty());
        QCOMPARE(dialog->m_statusLabel->text(),
                 QStringLiteral("Обновление завершено. Запуск Quorvanta..."));
        QCOMPARE(dialog->m_progressBar->maximum(), 1);
        QCOMPARE(dialog->m_progressBar->value(), 1);
        QVERIFY(dialog->m_closeButton->isHidden());
        QVERIFY(!dialog->m_run->m_logFile.isOpen());
        // The client proved its start.
        QCOMPARE(readFile(m_dir->filePath("handoff")), QByteArray("started"));

        if (alreadyInstalled) {
            // Nothing to update, and nothing was touched.
            verifyRestored();
        } else {
            // The update stays: nothing was copied back.
            QCOMPARE(readFile(installPath("lib/data.bin")), QByteArray("new data"));
            QVERIFY(!QFileInfo::exists(installPath("share")));
        }
        verifyClientRestarted(true);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(dialog->m_run->m_finished && failureShown(user), 60000);
        verifyFailureReported(dialog.get(), user, failure);
        QCOMPARE(dialog->m_statusLabel->text(), QStringLiteral("Не удалось установить обновление."));
        // Exactly the old installation: what the update added went aside.
        verifyRestored();
        verifyClientRestarted(true);
    }

    // The tool ran as often as said, each time with the fixed command line.
    const QList<QJsonObject> seen = recordedToolRuns();
    QCOMPARE(seen.size(), toolRuns);
    const QStringList arguments = { "--cache-path", dialog->m_run->m_tempDir->path(), "--set-temp-repository",
                                    Repository, "--default-answer", "--accept-licenses",
                                    "--confirm-command", "update" };
    for (const QJsonObject &record : seen) {
        QCOMPARE(toStringList(record.value("arguments")), arguments);
        QCOMPARE(record.value("workingDirectory").toString(), installPath());
    }

    // The log holds the updater's own records and the tool's output byte for byte, in order.
    QByteArray expectedLog = "Repository: " + Repository.toUtf8() + "\nInstallation backup created.\n";
    for (int i = 0; i < toolRuns; ++i) {
        if (i > 0)
            expectedLog += "Essential components updated; running the maintenance tool again.\n";
        expectedLog += expectedOutput(runs.at(i).toObject());
    }
    if (alreadyInstalled)
        expectedLog += "No update needed: version " + expectedVersion.toUtf8() + " is installed.\n";
    // The updated or the restored installation reaches the disk before the journal goes; every
    // start of the client is logged, after a failure once the message is gone.
    expectedLog += FlushedLine;
    const QByteArray clientPid = QByteArray::number(clientStarts().value(0).value("pid").toInteger());
    if (failure.isEmpty()) {
        expectedLog += "Client started (PID " + clientPid + "); waiting for the proof that it starts.\n"
                       "Client confirmed its start.\n"
                     + FlushedLine;
    } else {
        expectedLog += "\nUpdate error: " + failure.toUtf8() + "\nClient started (PID " + clientPid + ").\n";
    }
    const QByteArray written = readFile(logPath());
    QCOMPARE(withFlushTimesAsN(written), expectedLog);
    QCOMPARE(dialog->m_run->m_logTail, written.mid(written.indexOf('\n') + 1).right(16384));
}

void tst_UpdateRun::componentsXmlDirectory()
{
    // An installation without a package record, which the tool leaves as a directory: nothing
    // of the backup stands where the directory is, so everything can be put back.
    QVERIFY(QFile::remove(installPath("components.xml")));
    // Taken again without components.xml, so verifyRestored() demands that the directory the tool
    // leaves there is gone.
    m_before = snapshot(installPath());
    // Writing components.xml/Package makes components.xml a directory. The file inside holds the
    // expected version as text, yet the check has to fail because the name itself is not a regular
    // file.
    writeScenario({ run(QJsonArray(updateSteps(QString()))
                        << QJsonObject{ { "write", "components.xml/Package" }, { "content", "1.1.0" } }) });
    ClientStandIn client(m_dir->filePath("handoff"));
    BoxDismisser user;
    auto dialog = makeDialog("1.1.0");
    dialog->show();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->m_run->m_finished && failureShown(user), 30000);
    verifyFailureReported(dialog.get(), user, VersionText.arg("1.1.0"));
    verifyRestored();
    verifyClientRestarted(true);
}

void tst_UpdateRun::ownFilesOutsideInstallation()
{
    // The temporary directory and the state directory's base lie inside the installation, so a
    // restore would roll back whatever the updater kept there.
    const QString insideTemp = installPath("tmp");
    QVERIFY(writeFile(insideTemp + "/someone else's.txt", "left alone"));
    QVERIFY(QDir().mkpath(installPath("state")));
    m_before = snapshot(installPath());
    qputenv("TMPDIR", QFile::encodeName(insideTemp));
    qputenv("XDG_STATE_HOME", QFile::encodeName(installPath("state")));
    const QJsonArray steps = QJsonArray(updateSteps("1.1.0"))
            << QJsonObject{ { "write", "tmp/Quorvanta-update.log" }, { "content", "the tool's" } };
    writeScenario({ run(steps, 1) });

    ClientStandIn client(m_dir->filePath("handoff"));
    BoxDismisser user;
    auto dialog = makeDialog("1.1.0");
    dialog->show();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->m_run->m_finished && failureShown(user), 30000);

    // Lock and log went to a state directory in the nearest directory outside, the test's own,
    // and the cache went there too.
    const QString stateDir = m_dir->filePath("quorvanta-updater");
    QString error;
    const QString log = QDir(stateDir).filePath(
            "Quorvanta-update-" + UpdateIdentity::key(installPath(), error) + ".log");
    QCOMPARE(dialog->m_run->m_logPath, log);
    QCOMPARE(QFileInfo(dialog->m_run->m_lock->fileName()).absolutePath(), stateDir);
    QCOMPARE(QFileInfo(dialog->m_run->m_tempDir->path()).absolutePath(), m_dir->path());
    const QString text = ExitCodeText.arg(1) + "\n\nЛог: " + log;
    QCOMPARE(user.boxes.first().text, text);
    QCOMPARE(readFile(m_dir->filePath("handoff")), "error\n" + text.toUtf8());
    verifyRestored();
    verifyClientRestarted(true);
    // The whole log survived the restore, the tool's output, the error line and the client's
    // restart included.
    QCOMPARE(withFlushTimesAsN(readFile(log)),
             "Repository: " + Repository.toUtf8() + "\nInstallation backup created.\n"
                     + expectedOutput(run(steps)) + FlushedLine + "\nUpdate error: " + ExitCodeText.arg(1).toUtf8()
                     + "\nClient started (PID "
                     + QByteArray::number(clientStarts().first().value("pid").toInteger()) + ").\n");

    // Lock, cache and backup are gone with the window; the log stays.
    dialog.reset();
    QCOMPARE(QDir(m_dir->path()).entryList({ "Quorvanta*" }, QDir::AllEntries | QDir::Hidden | QDir::CaseSensitive),
             QStringList());
    QCOMPARE(QDir(stateDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{ QFileInfo(log).fileName() });
}

void tst_UpdateRun::workingDirectoryResolvedOnce()
{
    // "deeper/hop/../install" is the installation to the system, but "deeper/install" to a
    // textual clean-up; the update fails, so the restore runs too.
    QVERIFY(QDir().mkpath(m_dir->filePath("deeper")));
    QVERIFY(QDir().mkpath(m_dir->filePath("target")));
    // hop leads to target, so hop/.. is the parent of target, which is m_dir, and the whole path
    // ends at m_dir/install. Cutting "hop/.." out of the text would give deeper/install, which
    // does not exist.
    QVERIFY(QFile::link(m_dir->filePath("target"), m_dir->filePath("deeper/hop")));
    writeScenario({ run(updateSteps("1.1.0"), 1) });
    ClientStandIn client(m_dir->filePath("handoff"));
    BoxDismisser user;
    auto dialog = std::make_unique<UpdateDialog>(
            QStringLiteral(FAKE_TOOL), Repository, installPath(m_clientName),
            m_dir->filePath("deeper/hop/../install"), m_dir->filePath("handoff"), ClientArguments,
            QStringLiteral("1.1.0"));
    dialog->show();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->m_run->m_finished && failureShown(user), 30000);
    verifyFailureReported(dialog.get(), user, ExitCodeText.arg(1));

    QCOMPARE(recordedToolRuns().size(), 1);
    // The tool has to be started in the resolved directory; the checks below make sure that
    // neither the textual path nor the link's target received any files.
    QCOMPARE(recordedToolRuns().first().value("workingDirectory").toString(), installPath());
    verifyRestored();
    verifyClientRestarted(true);
    QVERIFY(!QFileInfo::exists(m_dir->filePath("deeper/install")));
    QVERIFY(QDir(m_dir->filePath("target")).isEmpty());
}

void tst_UpdateRun::backupRefused()
{
    // A socket in the installation has no content a backup could bring back: the tool never runs.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = QFile::encodeName(installPath("lib/control.socket"));
    // Strictly less, so that at least one byte of the zero-initialised sun_path remains as the
    // terminator. A long temporary path fails here instead of being cut short.
    QVERIFY(size_t(socketPath.size()) < sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(socketFd >= 0);
    // bind() creates the socket's entry in the file system, and closing the descriptor does not
    // remove it. The backup therefore meets a socket that nobody listens on.
    QCOMPARE(::bind(socketFd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(socketFd);
    writeScenario({ run(updateSteps("1.1.0")) });
    m_before = snapshot(installPath());

    ClientStandIn client(m_dir->filePath("handoff"));
    BoxDismisser user;
    auto dialog = makeDialog("1.1.0");
    dialog->show();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->m_run->m_finished && failureShown(user), 30000);
    verifyFailureReported(dialog.get(), user,
                          QStringLiteral("Не удалось сохранить резервную копию: lib/control.socket"));
    QVERIFY(!dialog->m_run->m_logTail.contains("Installation backup created."));
    QCOMPARE(recordedToolRuns().size(), 0);
    // The snapshot includes the socket. As the tool never ran, this checks that the refused backup
    // itself left the installation as it was.
    QCOMPARE(snapshot(installPath()), m_before);
    verifyClientRestarted(true);
}

void tst_UpdateRun::toolNotStartable()
{
    // Present but not a program: the start fails, and finished() never comes.
    const QString tool = m_dir->filePath("maintenancetool");
    QVERIFY(writeFile(tool, "just text"));
    writeScenario({ run(updateSteps("1.1.0")) });

    ClientStandIn client(m_dir->filePath("handoff"));
    BoxDismisser user;
    auto dialog = makeDialog("1.1.0", tool);
    bool finishedSignal = false;
    // Connected before the dialog is shown, so a finished() signal at any time during the run is
    // noticed.
    QObject::connect(dialog->m_run->m_process, &QProcess::finished, [&] { finishedSignal = true; });
    dialog->show();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->m_run->m_finished && failureShown(user), 30000);
    QCOMPARE(dialog->m_run->m_process->error(), QProcess::FailedToStart);
    QVERIFY(!dialog->m_run->m_process->errorString().isEmpty());
    // The name maintenancetool.exe is a fixed part of the message and not the path that was tried;
    // only the reason comes from QProcess.
    const QString details = QStringLiteral("Не удалось запустить maintenancetool.exe: %1")
                                    .arg(dialog->m_run->m_process->errorString());
    verifyFailureReported(dialog.get(), user, details);
    QVERIFY(dialog->m_run->m_logTail.contains("Installation backup created."));
    QCOMPARE(snapshot(installPath()), m_before);
    verifyClientRestarted(true);
    // Looked at last, when the failure has been handled and the client has recorded its start, so
    // that a late signal would have had time to arrive.
    QVERIFY(!finishedSignal);
}

void tst_UpdateRun::writerLeftByToolEnded_data()
{
    QTest::addColumn<bool>("detach");
    QTest::newRow("a child in the tool's group") << false;
    QTest::newRow("a grandchild in a session of its own") << true;
}

// The failed tool leaves a process that keeps rewriting a file of the installation. It is ended
// before the restore, which then puts back exactly the old installation.
void tst_UpdateRun::writerLeftByToolEnded()
{
    QFETCH(bool, detach);
    // Rewriting the file every millisecond means that a writer still alive during the restore
    // would almost at once spoil the copy put back. In the detached case it has a session of its
    // own, so ending the tool's process group does not reach it.
    writeScenario({ run(QJsonArray(updateSteps("1.1.0"))
                                << QJsonObject{ { "spawn", "lib/data.bin" }, { "intervalMs", 1 },
                                                { "detach", detach } },
                        1) });
    ClientStandIn client(m_dir->filePath("handoff"));
    BoxDismisser user;
    auto dialog = makeDialog("1.1.0");
    dialog->show();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->m_run->m_finished && failureShown(user), 60000);
    const QByteArray log = readFile(logPath());
    const qsizetype spawned = log.indexOf("spawned PID ");
    QVERIFY2(spawned >= 0, log.constData());
    // "spawned PID " is 12 characters long. If it starts at 100 and the line is "spawned PID
    // 4321", the number starts at 112, the newline is at 116, and 116 - 100 - 12 = 4 digits are
    // taken.
    const qint64 writer = log.mid(spawned + 12, log.indexOf('\n', spawned) - spawned - 12).toLongLong();
    QVERIFY(writer > 0);
    // Gone before the restore, so nothing writes on into what it put back.
    QVERIFY(processGone(writer));
    verifyRestored();
    QVERIFY2(log.contains("Ended what the maintenance tool left running: PID " + QByteArray::number(writer)),
             log.constData());
    // The note comes before the error line because the process is ended, and the installation
    // restored, before the failure is reported.
    QVERIFY(log.indexOf("Ended what the maintenance tool") < log.indexOf("Update error:"));
    verifyFailureReported(dialog.get(), user, ExitCodeText.arg(1));
}

void tst_UpdateRun::crashReportedWithExitCodeZero()
{
    // A crash that reports exit code 0, as Windows can: judged by the exit status, not the code.
    writeScenario({ run(updateSteps("1.1.0")) });
    BoxDismisser user;
    auto dialog = makeDialog("1.1.0");
    dialog->m_run->m_handoffFile = m_dir->filePath("handoff");
    QString error;
    QVERIFY2(dialog->m_run->m_backup.create(installPath(), QDir::tempPath(), error), qPrintable(error));
    dialog->m_run->m_toolRuns = 1;
    QVERIFY(writeFile(installPath("lib/data.bin"), "half-written by the crashed tool"));
    QVERIFY(writeFile(installPath("components.xml"), componentsXml("1.1.0")));

    emit dialog->m_run->m_process->finished(0, QProcess::CrashExit);
    QTRY_VERIFY(failureShown(user));
    // Before preparation, with no lock of its own: the failure goes to a private log.
    const QString log = dialog->m_run->m_logPath;
    QVERIFY(!log.isEmpty() && log != logPath());
    QCOMPARE(user.boxes.first().text, CrashText.arg(0) + "\n\nЛог: " + log);
    QVERIFY(endsWithBeforeRestart(readFile(log), "\nUpdate error: " + CrashText.arg(0).toUtf8() + "\n"));
    QCOMPARE(snapshot(installPath()), m_before);
    verifyClientRestarted(true);
}

void tst_UpdateRun::restoreFails()
{
    // The backup is damaged while the tool runs: the copy of a file the update changes is gone.
    // The restore puts back what it can, names that file and keeps the backup.
    QJsonArray steps{ step("sleep", 3000) };
    for (const QJsonValue &value : updateSteps("1.1.0"))
        steps.append(value);
    writeScenario({ run(steps, 1) });
    ClientStandIn client(m_dir->filePath("handoff"));
    BoxDismisser user;
    auto dialog = makeDialog("1.1.0");
    dialog->show();
    // This line in the tail shows that the backup is complete; removing the copy any earlier could
    // hit a backup still being written.
    QTRY_VERIFY_WITH_TIMEOUT(dialog->m_run->m_logTail.contains("Installation backup created."), 30000);
    // Copied now because the path is needed after the dialog is gone.
    const QString backupDir = dialog->m_run->m_backup.backupDirectory();
    QVERIFY(QFile::remove(backupDir + "/files/lib/data.bin"));
    QTRY_VERIFY_WITH_TIMEOUT(dialog->m_run->m_finished && failureShown(user), 30000);

    const QString details = ExitCodeText.arg(1) + "\n\n"
            + QStringLiteral("Не удалось восстановить lib/data.bin. Резервная копия сохранена: %1")
                      .arg(backupDir);
    verifyFailureReported(dialog.get(), user, details);
    // With one file not restored the installation is a mix of old and new, so the client is not
    // started from it.
    verifyClientRestarted(false);
    QVERIFY(QFileInfo::exists(installPath("share/переводы/ru файл.qm")));
    // The update's content stays in the one file that has no copy, while the deleted share
    // directory above is back: a failed file does not stop the restore of the others.
    QCOMPARE(readFile(installPath("lib/data.bin")), QByteArray("new data"));

    // A backup is normally removed with the window. After a failed restore it holds the only old
    // copies, so it has to outlive the dialog, and the test removes it itself.
    dialog.reset();
    QVERIFY(QFileInfo(backupDir + "/manifest").isFile());
    QCOMPARE(readFile(backupDir + "/files/share/переводы/ru файл.qm"), QByteArray("перевод"));
    QVERIFY(QDir(backupDir).removeRecursively());
}

void tst_UpdateRun::secondOutcomeChangesNothing()
{
    // The second entry is not for the workflow: it serves the process that the test starts by hand
    // further down.
    writeScenario({ run(updateSteps("1.1.0"), 1), run({ step("out", "late output\n") }, 1) });
    ClientStandIn client(m_dir->filePath("handoff"));
    BoxDismisser user;
    auto dialog = makeDialog("1.1.0");
    dialog->show();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->m_run->m_finished && failureShown(user), 30000);
    // Waits for the one regular client start, so that the count at the end can only grow through a
    // second one.
    verifyClientRestarted(true);

    const QByteArray handoff = readFile(m_dir->filePath("handoff"));
    const QByteArray log = readFile(logPath());
    const QByteArray tail = dialog->m_run->m_logTail;
    // Acts as a probe: a second restore would put the old random bytes back over this text.
    QVERIFY(writeFile(installPath("lib/data.bin"), "changed after the failure"));

    dialog->m_run->finishWithError(QStringLiteral("second failure"), true);
    // A process that finishes after the outcome reaches the tail and nothing else.
    dialog->m_run->m_process->start(FAKE_TOOL, {});
    QVERIFY(dialog->m_run->m_process->waitForStarted());
    // Polling keeps the event loop running, so the handlers for the output and the end of the
    // process are called before the checks.
    QTRY_COMPARE(dialog->m_run->m_process->state(), QProcess::NotRunning);

    QCOMPARE(dialog->m_run->m_logTail, tail + "late output\n");
    QCOMPARE(readFile(logPath()), log);
    QCOMPARE(readFile(m_dir->filePath("handoff")), handoff);
    QCOMPARE(readFile(installPath("lib/data.bin")), QByteArray("changed after the failure"));
    QCOMPARE(user.boxes.size(), 1);
    QCOMPARE(dialog->m_statusLabel->text(), QStringLiteral("Не удалось установить обновление."));
    // A client started by mistake needs a moment to record itself; counting at once could miss it.
    QTest::qWait(300);
    QCOMPARE(clientStarts().size(), 1);
}

void tst_UpdateRun::newVersionDoesNotStart_data()
{
    QTest::addColumn<QJsonArray>("steps"); // what the update does to the client after 1.1.0
    QTest::addColumn<QString>("cause");
    QTest::addColumn<int>("starts"); // of the client in all: the new one, then the old one again
    QTest::addColumn<QByteArray>("logged"); // how the new client's start ended

    const QString client = "CLIENT";
    QTest::newRow("client deleted") << QJsonArray{ step("delete", client) } << "файл клиента не найден"
                                    << 1 << QByteArray("not started: ");
    // As a corrupt archive that matches its checksum leaves it: empty, still executable.
    QTest::newRow("client empty") << QJsonArray{ QJsonObject{ { "write", client }, { "content", "" } } }
                                  << "файл клиента пуст" << 1 << QByteArray("not started: ");
    QTest::newRow("client not executable")
            << QJsonArray{ step("delete", client),
                           QJsonObject{ { "write", client }, { "content", "#!/bin/sh\nexit 0\n" } } }
            << "файл клиента не является исполняемым" << 1 << QByteArray("not started: ");
    QTest::newRow("client not a program")
            << QJsonArray{ QJsonObject{ { "write", client }, { "content", "\x7f" "ELF garbage" } } }
            << QStringLiteral("не удалось запустить файл клиента: %1").arg(qt_error_string(ENOEXEC))
            << 1 << QByteArray("not started: ");
    QTest::newRow("exits with 1") << QJsonArray{ QJsonObject{ { "write", "fake-client-start" }, { "content", "fail" } } }
                                  << "код 1" << 2
                                  << QByteArray("Client exited with code 1 before it confirmed its start.\n");
    QTest::newRow("crashes") << QJsonArray{ QJsonObject{ { "write", "fake-client-start" }, { "content", "crash" } } }
                             << "сигнал 11" << 2
                             << QByteArray("Client crashed (сигнал 11) before it confirmed its start.\n");
}

// The new version's client cannot be started, or ends before it proves its start: the old version
// comes back exactly, its client is started, and the client and the user learn why.
void tst_UpdateRun::newVersionDoesNotStart()
{
    QFETCH(QJsonArray, steps);
    QFETCH(QString, cause);
    QFETCH(int, starts);
    QFETCH(QByteArray, logged);
    QJsonArray update = updateSteps("1.1.0");
    for (const QJsonValue &value : std::as_const(steps)) {
        QJsonObject step = value.toObject();
        for (const char *key : { "write", "delete" }) {
            if (step.value(key) == "CLIENT")
                step.insert(key, m_clientName);
        }
        update.append(step);
    }
    writeScenario({ run(update) });
    ClientStandIn client(m_dir->filePath("handoff"));
    BoxDismisser user;
    auto dialog = makeDialog("1.1.0");
    bool hidden = false;
    QObject::connect(dialog->m_run, &UpdateRun::backgroundChanged, [&](bool background) {
        hidden = hidden || background;
    });
    dialog->show();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->m_run->m_finished && failureShown(user), 60000);

    verifyFailureReported(dialog.get(), user,
                          QStringLiteral("Новая версия 1.1.0 не запустилась (%1); восстановлена версия 1.0.0.")
                                  .arg(cause));
    verifyRestored();
    // The window was hidden only while a client ran.
    QCOMPARE(hidden, starts == 2);
    QTRY_COMPARE_WITH_TIMEOUT(clientStarts().size(), starts, 10000);
    QCOMPARE(toStringList(clientStarts().last().value("arguments")), ClientArguments);
    const QByteArray log = readFile(logPath());
    QVERIFY2(log.contains(logged), log.constData());
    // The backup and the journal went only with the restore.
    QVERIFY(log.indexOf(logged) < log.indexOf("\nUpdate error: "));
    dialog.reset();
    QCOMPARE(QDir(stateDir()).entryList({ "*.journal", "Quorvanta-update-backup-*" }, QDir::AllEntries),
             QStringList());
}

void tst_UpdateRun::hangLimitOnlyShortens_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("limit");
    const qint64 full = UpdateHangWatch::LimitMs;
    QTest::newRow("unset") << QByteArray() << full;
    QTest::newRow("shorter") << QByteArray("1500") << qint64(1500);
    QTest::newRow("longer") << QByteArray::number(full * 10) << full;
    QTest::newRow("zero") << QByteArray("0") << full;
    QTest::newRow("negative") << QByteArray("-1") << full;
    QTest::newRow("not a number") << QByteArray("never") << full;
}

// The tests' variable can bring the hung tool's button sooner, never later nor not at all.
void tst_UpdateRun::hangLimitOnlyShortens()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, limit);
    QCOMPARE(UpdateHangWatch::LimitMs, qint64(10 * 60 * 1000));
    if (value.isNull())
        qunsetenv("QUORVANTA_UPDATER_TEST_HANG_LIMIT_MS");
    else
        qputenv("QUORVANTA_UPDATER_TEST_HANG_LIMIT_MS", value);
    const qint64 got = UpdateHangWatch::limitMs();
    qunsetenv("QUORVANTA_UPDATER_TEST_HANG_LIMIT_MS");
    QCOMPARE(got, limit);
}

// The dialog has widgets, so this supplies a main() with a QApplication. The moc output is
// included because the class with Q_OBJECT is defined in this source and not in a header.
QTEST_MAIN(tst_UpdateRun)
#include "tst_update_run.moc"
