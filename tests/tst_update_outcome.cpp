// The outcome of the last update as the client library reads it from the handoff file: every
// record the updater and the library write, the kinds the failure texts stand for, and which
// records are told once and which stay for an update still at work.
#include <quorvanta/updater_launcher.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Quorvanta;

// Each test slot is paired with the slot of the same name plus _data: Qt Test fills the table from
// that one, then calls the test once per row, so a new case needs just a new row.
class tst_UpdateOutcome : public QObject
{
    Q_OBJECT

private slots:
    void fromRecord_data();
    void fromRecord();
    void takeLastOutcome_data();
    void takeLastOutcome();
};

namespace {

// The tail a failure record ends with: a blank line, a label and the path. fromRecord() cuts the
// label off by its size to get the expected path, so the label here and the one there must stay
// the same, byte for byte.
const QByteArray Log = QByteArrayLiteral("\n\nЛог: /home/u/.local/state/quorvanta-updater/Quorvanta-update-ab.log");

} // namespace

void tst_UpdateOutcome::fromRecord_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("failedVersion");
    QTest::addColumn<bool>("hasLog");

    // A null record stands for no outcome, which is kept apart from Unknown, a record that exists
    // but tells no result.
    QTest::newRow("nothing") << QByteArray() << int(UpdateOutcome::None) << QString() << false;
    QTest::newRow("continue") << QByteArray("continue") << int(UpdateOutcome::Succeeded) << QString() << false;
    QTest::newRow("started") << QByteArray("started") << int(UpdateOutcome::Succeeded) << QString() << false;
    QTest::newRow("starting") << QByteArray("starting") << int(UpdateOutcome::Unknown) << QString() << false;
    QTest::newRow("ready") << QByteArray("ready") << int(UpdateOutcome::Unknown) << QString() << false;
    // The success words match as a whole record: a single trailing newline already turns
    // "continue" into Unknown.
    QTest::newRow("continue with a line end")
            << QByteArray("continue\n") << int(UpdateOutcome::Unknown) << QString() << false;
    QTest::newRow("tool failed")
            << "error\nMaintenance tool завершился с кодом 1." + Log << int(UpdateOutcome::Failed)
            << QString() << true;
    // The kind stays a plain Failed, yet the version is still taken out of the text, so
    // failedVersion() is not tied to NewVersionDidNotStart.
    QTest::newRow("version not installed")
            << "error\nУстановщик завершился, но версия 2.0.0 не установлена. Проверьте журнал и "
               "повторите обновление." + Log
            << int(UpdateOutcome::Failed) << QString("2.0.0") << true;
    QTest::newRow("interrupted and recovered")
            << "error\nОбновление было прервано; установка восстановлена." + Log
            << int(UpdateOutcome::InterruptedAndRecovered) << QString() << true;
    // A further line between the recovery sentence and the log part must not change the kind.
    QTest::newRow("recovered, user's changes kept")
            << "error\nОбновление было прервано; установка восстановлена.\nИзменённые после "
               "прерванного обновления файлы сохранены в /x/Quorvanta-update-kept-1." + Log
            << int(UpdateOutcome::InterruptedAndRecovered) << QString() << true;
    // Only the recovery's own text: the end request of a running updater is a plain failure.
    QTest::newRow("asked to end")
            << "error\nОбновление прервано: программа обновления завершается." + Log
            << int(UpdateOutcome::Failed) << QString() << true;
    // The text names two versions; the one that failed is the first, 2.0.0, not the restored
    // 1.0.0.
    QTest::newRow("new version did not start")
            << "error\nНовая версия 2.0.0 не запустилась (сигнал 11); восстановлена версия 1.0.0." + Log
            << int(UpdateOutcome::NewVersionDidNotStart) << QString("2.0.0") << true;
    // The cause brings its own closing parenthesis, so a match that ended the cause at the first
    // one would miss the rest of the sentence.
    QTest::newRow("new version did not start, cause in parentheses")
            << "error\nНовая версия 2.1 не запустилась (код 1 (ошибка)); восстановлена версия 2.0." + Log
            << int(UpdateOutcome::NewVersionDidNotStart) << QString("2.1") << true;
    // The same sentence further down, as quoted output might hold it, counts for nothing: the kind
    // stays Failed and 2.0.0 is not reported.
    QTest::newRow("not-started text not on the first line")
            << "error\nMaintenance tool завершился с кодом 1.\n\nНовая версия 2.0.0 не запустилась "
               "(код 1); восстановлена версия 1.0.0." + Log
            << int(UpdateOutcome::Failed) << QString() << true;
    QTest::newRow("error without a log line")
            << QByteArray("error\nНе удалось подготовить передачу управления обновлению.")
            << int(UpdateOutcome::Failed) << QString() << false;
}

void tst_UpdateOutcome::fromRecord()
{
    QFETCH(QByteArray, record);
    QFETCH(int, kind);
    QFETCH(QString, failedVersion);
    QFETCH(bool, hasLog);
    const UpdateOutcome outcome = UpdateOutcome::fromRecord(record);
    QCOMPARE(int(outcome.kind()), kind);
    QCOMPARE(outcome.failedVersion(), failedVersion);
    // The label is 10 bytes in UTF-8 but 7 characters, so it is cut from the bytes before
    // decoding.
    QCOMPARE(outcome.logPath(), hasLog ? QString::fromUtf8(Log.mid(QByteArray("\n\nЛог: ").size()))
                                       : QString());
    // The 6 is the length of "error\n". The message keeps everything after it, log part included,
    // although logPath() also gives the path separately.
    if (record.startsWith("error\n"))
        QCOMPARE(outcome.message(), QString::fromUtf8(record.mid(6)));
    else
        QCOMPARE(outcome.message(), QString());
    // None, Succeeded and Unknown must not count as failures.
    QCOMPARE(outcome.isFailure(), kind == UpdateOutcome::Failed
                                          || kind == UpdateOutcome::InterruptedAndRecovered
                                          || kind == UpdateOutcome::NewVersionDidNotStart);
}

void tst_UpdateOutcome::takeLastOutcome_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("kept");
    QTest::newRow("failure, told once") << "error\nMaintenance tool завершился с кодом 1." + Log
                                        << int(UpdateOutcome::Failed) << false;
    QTest::newRow("continue") << QByteArray("continue") << int(UpdateOutcome::Succeeded) << false;
    QTest::newRow("started") << QByteArray("started") << int(UpdateOutcome::Succeeded) << false;
    QTest::newRow("starting stays") << QByteArray("starting") << int(UpdateOutcome::Unknown) << true;
    QTest::newRow("ready stays") << QByteArray("ready") << int(UpdateOutcome::Unknown) << true;
    // One byte over 64 KiB, 65537 in total. It gives Unknown like "starting" and "ready", but the
    // file goes, so the kind alone does not decide whether a record is kept.
    QTest::newRow("oversized, removed") << QByteArray(64 * 1024 + 1, 'x') << int(UpdateOutcome::Unknown)
                                        << false;
}

void tst_UpdateOutcome::takeLastOutcome()
{
    QFETCH(QByteArray, record);
    QFETCH(int, kind);
    QFETCH(bool, kept);
    // A new directory for every row, so no record left by an earlier row can be read.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString handoff = dir.filePath("update-handoff");
    // Asked before the file exists: a missing handoff file is None, not an error.
    QCOMPARE(int(UpdaterLauncher::takeLastOutcome(handoff).kind()), int(UpdateOutcome::None));
    {
        // The inner scope closes the file, which flushes the buffered record to disk before
        // takeLastOutcome() reads it.
        QFile file(handoff);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(record), record.size());
    }
    const UpdateOutcome outcome = UpdaterLauncher::takeLastOutcome(handoff);
    QCOMPARE(int(outcome.kind()), kind);
    QCOMPARE(QFile::exists(handoff), kept);
    // The content of an oversized record is not passed on; a fixed text takes its place.
    if (record.size() > 64 * 1024)
        QCOMPARE(outcome.message(), QStringLiteral("Не удалось прочитать результат обновления."));
    // Told once: the next start finds nothing, or the same record still at work.
    QCOMPARE(int(UpdaterLauncher::takeLastOutcome(handoff).kind()),
             kept ? kind : int(UpdateOutcome::None));
}

// The guiless main creates a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_UpdateOutcome)
#include "tst_update_outcome.moc"
