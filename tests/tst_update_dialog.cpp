// The update window itself: its initial state, the close guard, the update log and the handoff
// file. The stages of a run are driven in tst_update_run and tst_update_workflow.
#include "file_size_limit.h"
#include "update_dialog.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLockFile>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <sys/stat.h>

class tst_UpdateDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void initialState();
    void closeGuard();
    void appendLogKeepsTail();
    void logFileRecords();
    void logRefusesPlantedEntries_data();
    void logRefusesPlantedEntries();
    void handoffWrite();
    void handoffWriteFailureKeepsContent_data();
    void handoffWriteFailureKeepsContent();
    void confirmation_data();
    void confirmation();

private:
    std::unique_ptr<UpdateDialog> makeDialog(const QString &handoffFile = QString());
    QString logPath() const { return QDir(QDir::tempPath()).filePath("Quorvanta-update.log"); }
    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }
    static bool writeFile(const QString &path, const QByteArray &data)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_oldTmpDir;
};

void tst_UpdateDialog::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("Quorvanta Updater"));
    m_oldTmpDir = qgetenv("TMPDIR");
}

void tst_UpdateDialog::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The log, the lock and the cache directory all go to the system temporary directory.
    QVERIFY(QDir().mkpath(m_dir->filePath("tmp")));
    qputenv("TMPDIR", QFile::encodeName(m_dir->filePath("tmp")));
    QCOMPARE(QDir::tempPath(), m_dir->filePath("tmp"));
    QVERIFY(writeFile(m_dir->filePath("maintenancetool"), "tool"));
    QVERIFY(writeFile(m_dir->filePath("Quorvanta"), "client"));
}

void tst_UpdateDialog::cleanup()
{
    qputenv("TMPDIR", m_oldTmpDir);
    m_dir.reset();
}

std::unique_ptr<UpdateDialog> tst_UpdateDialog::makeDialog(const QString &handoffFile)
{
    return std::make_unique<UpdateDialog>(m_dir->filePath("maintenancetool"),
                                          QStringLiteral("https://updates.example/repo"),
                                          m_dir->filePath("Quorvanta"), m_dir->path(), handoffFile,
                                          QStringList{ "--profile", "main" }, QStringLiteral("1.1.0"));
}

void tst_UpdateDialog::initialState()
{
    auto dialog = makeDialog(m_dir->filePath("handoff"));
    dialog->show();

    QCOMPARE(dialog->windowTitle(), QStringLiteral("Обновление Quorvanta"));
    QCOMPARE(dialog->size(), QSize(500, 150));
    QCOMPARE(dialog->minimumSize(), QSize(500, 150));
    QCOMPARE(dialog->maximumSize(), QSize(500, 150));

    QCOMPARE(dialog->m_statusLabel->text(),
             QStringLiteral("Выполняется обновление Quorvanta. Пожалуйста, подождите..."));
    QVERIFY(dialog->m_statusLabel->wordWrap());
    QCOMPARE(dialog->m_progressBar->minimum(), 0);
    QCOMPARE(dialog->m_progressBar->maximum(), 0);
    QVERIFY(!dialog->m_progressBar->isTextVisible());
    QCOMPARE(dialog->m_closeButton->text(), QStringLiteral("Закрыть"));
    QVERIFY(dialog->m_closeButton->isHidden());

    auto *layout = qobject_cast<QVBoxLayout *>(dialog->layout());
    QVERIFY(layout);
    QCOMPARE(layout->contentsMargins(), QMargins(24, 22, 24, 20));
    QCOMPARE(layout->spacing(), 14);
    QCOMPARE(layout->count(), 3);
    QCOMPARE(layout->itemAt(0)->widget(), dialog->m_statusLabel);
    QCOMPARE(layout->itemAt(1)->widget(), dialog->m_progressBar);
    QCOMPARE(layout->itemAt(2)->widget(), dialog->m_closeButton);
    QCOMPARE(layout->itemAt(2)->alignment(), Qt::AlignRight);

    QCOMPARE(dialog->m_process->processChannelMode(), QProcess::MergedChannels);
    QCOMPARE(dialog->m_process->workingDirectory(), m_dir->path());
    QVERIFY(dialog->m_tempDir.isValid());
    QVERIFY(QFileInfo(dialog->m_tempDir.path()).fileName().startsWith("Quorvanta Updater-"));
    QCOMPARE(QFileInfo(dialog->m_tempDir.path()).absolutePath(), QDir::tempPath());
    QVERIFY(!dialog->m_finished);
    QVERIFY(!dialog->m_timer.isValid());
    QVERIFY(dialog->m_logTail.isEmpty());
    QVERIFY(!dialog->m_lock);

    // Nothing runs until the event loop does; then preparation takes over.
    QVERIFY(!QFile::exists(m_dir->filePath("handoff")));
    QTRY_COMPARE(readFile(m_dir->filePath("handoff")), QByteArray("ready"));
    QCOMPARE(dialog->m_statusLabel->text(), QStringLiteral("Ожидание закрытия Quorvanta..."));

    // Destruction releases the lock and removes the cache directory.
    const QString cacheDir = dialog->m_tempDir.path();
    QVERIFY(QFileInfo::exists(cacheDir));
    dialog.reset();
    QVERIFY(!QFileInfo::exists(cacheDir));
    QDir tmp(QDir::tempPath());
    const QStringList locks = tmp.entryList({ "Quorvanta-update-*.lock" }, QDir::Files);
    QVERIFY2(locks.isEmpty(), qPrintable(locks.join(", ")));
}

void tst_UpdateDialog::closeGuard()
{
    // The run waits for the client's confirmation, which never comes during this test.
    auto dialog = makeDialog(m_dir->filePath("handoff"));
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    QTRY_COMPARE(readFile(m_dir->filePath("handoff")), QByteArray("ready"));

    // The title bar's button and Alt+F4 reach the window as a close event, which close() sends.
    QVERIFY(!dialog->close());
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    dialog->reject();
    QCoreApplication::processEvents();
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->result(), int(QDialog::Rejected));

    // Once the outcome is settled the same requests close the window.
    dialog->m_finished = true;
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    QVERIFY(!dialog->isVisible());
    dialog->show();
    QVERIFY(dialog->close());
    QVERIFY(!dialog->isVisible());
}

void tst_UpdateDialog::appendLogKeepsTail()
{
    auto dialog = makeDialog();

    dialog->appendLog(QByteArray());
    QVERIFY(dialog->m_logTail.isEmpty());

    dialog->appendLog("first\n");
    QCOMPARE(dialog->m_logTail, QByteArray("first\n"));

    QByteArray big(20000, 'x');
    for (int i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    dialog->appendLog(big);
    QCOMPARE(dialog->m_logTail.size(), 16384);
    QCOMPARE(dialog->m_logTail, big.right(16384));

    // Small pieces slide the window byte by byte.
    dialog->appendLog("end");
    QCOMPARE(dialog->m_logTail, (big + "end").right(16384));
    dialog->appendLog(QByteArray());
    QCOMPARE(dialog->m_logTail, (big + "end").right(16384));
}

void tst_UpdateDialog::logFileRecords()
{
    QVERIFY(writeFile(logPath(), "an earlier run's log, longer than what follows\n"));
    auto dialog = makeDialog();
    dialog->m_repository = QStringLiteral("https://обновления.example/репо путь");

    dialog->openLog();
    QVERIFY(dialog->m_logFile.isOpen());
    const QByteArray repositoryLine = "Repository: " + dialog->m_repository.toUtf8() + "\n";
    QCOMPARE(readFile(logPath()), repositoryLine);

    const QByteArray toolOutput = "tool line\r\nno line end";
    dialog->appendLog(toolOutput);
    dialog->appendLog(QByteArray());
    // Flushed at once: another process reading the file sees every append.
    QCOMPARE(readFile(logPath()), repositoryLine + toolOutput);
    QCOMPARE(dialog->m_logTail, toolOutput);

    dialog->m_logFile.close();
    dialog->appendLog("after close");
    QCOMPARE(readFile(logPath()), repositoryLine + toolOutput);
    QCOMPARE(dialog->m_logTail, toolOutput + "after close");
}

void tst_UpdateDialog::logRefusesPlantedEntries_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("symbolic link to a file") << "link";
    QTest::newRow("dangling symbolic link") << "dangling";
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("nothing there") << "none";
}

void tst_UpdateDialog::logRefusesPlantedEntries()
{
    QFETCH(QString, kind);
    const QString victim = m_dir->filePath("victim");
    QVERIFY(writeFile(victim, "precious"));
    if (kind == "link")
        QVERIFY(QFile::link(victim, logPath()));
    else if (kind == "dangling")
        QVERIFY(QFile::link(m_dir->filePath("created-through-link"), logPath()));
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(logPath()).constData(), 0666), 0);

    auto dialog = makeDialog();
    dialog->openLog();
    dialog->appendLog("data");

    if (kind == "none") {
        QVERIFY(dialog->m_logFile.isOpen());
        const QFileDevice::Permissions ownerGroupOther(0x7077);
        QCOMPARE(QFileInfo(logPath()).permissions() & ownerGroupOther,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QVERIFY(readFile(logPath()).startsWith("Repository: "));
    } else {
        // Refused silently: the run goes on with the tail alone.
        QVERIFY(!dialog->m_logFile.isOpen());
        QCOMPARE(dialog->m_logTail, QByteArray("data"));
        QCOMPARE(readFile(victim), QByteArray("precious"));
        QVERIFY(!QFileInfo::exists(m_dir->filePath("created-through-link")));
    }
}

void tst_UpdateDialog::handoffWrite()
{
    auto dialog = makeDialog();
    QVERIFY(dialog->writeHandoffFile("ready"));
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files).size(), 2);

    const QString handoff = m_dir->filePath("handoff");
    QVERIFY(writeFile(handoff, "continue left over from an earlier run"));
    dialog->m_handoffFile = handoff;
    QVERIFY(dialog->writeHandoffFile("ready"));
    QCOMPARE(readFile(handoff), QByteArray("ready"));
    const QByteArray error = "error\n" + QStringLiteral("Сбой\n\nподробности").toUtf8();
    QVERIFY(dialog->writeHandoffFile(error));
    QCOMPARE(readFile(handoff), error);
    // The save file's temporary sibling is gone after the commit.
    QCOMPARE(QDir(m_dir->path()).entryList({ "handoff*" }, QDir::Files), QStringList{ "handoff" });
}

void tst_UpdateDialog::handoffWriteFailureKeepsContent_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("directory cannot be created") << "not-a-directory";
    QTest::newRow("a directory stands at the path") << "directory";
    QTest::newRow("short write") << "file-size-limit";
}

void tst_UpdateDialog::handoffWriteFailureKeepsContent()
{
    QFETCH(QString, kind);
    auto dialog = makeDialog();
    QString handoff = m_dir->filePath("handoff");
    QVERIFY(writeFile(handoff, "rea"));

    if (kind == "not-a-directory") {
        // A regular file stands where the handoff file's directory should be, even for root.
        handoff = m_dir->filePath("handoff/inside");
    } else if (kind == "directory") {
        handoff = m_dir->filePath("handoff-dir");
        QVERIFY(QDir().mkpath(handoff + "/child"));
    }
    dialog->m_handoffFile = handoff;

    bool written = true;
    if (kind == "file-size-limit") {
        // The save file cannot take the whole record, which stops root too.
        FileSizeLimit limit(3);
        QVERIFY(limit.isOk());
        written = dialog->writeHandoffFile("ready");
    } else {
        written = dialog->writeHandoffFile("ready");
    }
    QVERIFY(!written);
    QCOMPARE(readFile(m_dir->filePath("handoff")), QByteArray("rea"));
    if (kind == "directory")
        QVERIFY(QFileInfo(handoff + "/child").isDir());
    QCOMPARE(QDir(m_dir->path()).entryList({ "handoff*" }, QDir::Files), QStringList{ "handoff" });
}

void tst_UpdateDialog::confirmation_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("present");
    QTest::addColumn<bool>("confirmed");

    QTest::newRow("continue") << QByteArray("continue") << true << true;
    QTest::newRow("with line feed") << QByteArray("continue\n") << true << false;
    QTest::newRow("with carriage return") << QByteArray("continue\r\n") << true << false;
    QTest::newRow("capital letter") << QByteArray("Continue") << true << false;
    QTest::newRow("leading blank") << QByteArray(" continue") << true << false;
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF" "continue") << true << false;
    QTest::newRow("further bytes") << QByteArray("continue" "continue") << true << false;
    QTest::newRow("cut short") << QByteArray("continu") << true << false;
    QTest::newRow("ready") << QByteArray("ready") << true << false;
    QTest::newRow("empty") << QByteArray() << true << false;
    QTest::newRow("deleted by the client") << QByteArray() << false << false;
}

void tst_UpdateDialog::confirmation()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, present);
    QFETCH(bool, confirmed);

    const QString handoff = m_dir->filePath("handoff");
    if (present)
        QVERIFY(writeFile(handoff, content));
    auto dialog = makeDialog(handoff);
    QCOMPARE(dialog->clientConfirmed(), confirmed);

    // An endless file is decided from its first bytes, not read whole.
    dialog->m_handoffFile = QStringLiteral("/dev/zero");
    QVERIFY(!dialog->clientConfirmed());
}

QTEST_MAIN(tst_UpdateDialog)
#include "tst_update_dialog.moc"
