// The update window itself: its initial state, the close guard, the update log and the handoff
// file. The stages of a run are driven in tst_update_run and tst_update_workflow.
#include "file_size_limit.h"
#include "update_dialog.h"
#include "update_identity.h"
#include "update_test_support.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLockFile>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The widgets of type T in window that the user can see.
template<typename T>
QList<T *> shown(const QWidget *window)
{
    QList<T *> widgets = window->findChildren<T *>();
    widgets.removeIf([](const T *widget) { return !widget->isVisible(); });
    return widgets;
}

} // namespace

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
    void logNameTaken_data();
    void logNameTaken();
    void failureText_data();
    void failureText();
    void handoffWrite();
    void handoffWriteFailureKeepsContent_data();
    void handoffWriteFailureKeepsContent();
    void confirmation_data();
    void confirmation();

private:
    std::unique_ptr<UpdateDialog> makeDialog(const QString &handoffFile = QString());
    QString stateDir() const { return TestSupport::stateDirIn(m_dir->filePath("state")); }
    // The installation's own log, beside its lock in the state directory.
    QString logPath() const
    {
        QString error;
        return QDir(stateDir()).filePath(
                "Quorvanta-update-" + UpdateIdentity::key(m_dir->filePath("install"), error) + ".log");
    }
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
    // The cache directory goes to the system temporary directory, the log and the lock to the
    // private state directory; both lie beside the installation.
    QVERIFY(QDir().mkpath(m_dir->filePath("tmp")));
    QVERIFY(QDir().mkpath(m_dir->filePath("install")));
    qputenv("TMPDIR", QFile::encodeName(m_dir->filePath("tmp")));
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_dir->filePath("state")));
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
                                          m_dir->filePath("Quorvanta"), m_dir->filePath("install"), handoffFile,
                                          QStringList{ "--profile", "main" }, QStringLiteral("1.1.0"));
}

// What the user sees as the window opens: its title and fixed size, the status line above a busy
// bar, and neither the detail line nor the button yet. The run begins once the event loop turns,
// and its cache and lock go with the window.
void tst_UpdateDialog::initialState()
{
    auto dialog = makeDialog(m_dir->filePath("handoff"));
    dialog->show();

    QCOMPARE(dialog->windowTitle(), QStringLiteral("Обновление Quorvanta"));
    QCOMPARE(dialog->size(), QSize(500, 150));
    QCOMPARE(dialog->minimumSize(), QSize(500, 150));
    QCOMPARE(dialog->maximumSize(), QSize(500, 150));

    const QList<QLabel *> labels = shown<QLabel>(dialog.get());
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels.first()->text(),
             QStringLiteral("Выполняется обновление Quorvanta. Пожалуйста, подождите..."));
    const QList<QProgressBar *> bars = shown<QProgressBar>(dialog.get());
    QCOMPARE(bars.size(), 1);
    QCOMPARE(bars.first()->minimum(), 0);
    QCOMPARE(bars.first()->maximum(), 0);
    QVERIFY(!bars.first()->isTextVisible());
    QVERIFY(labels.first()->geometry().bottom() < bars.first()->geometry().top());
    QVERIFY(dialog->rect().contains(labels.first()->geometry()));
    QVERIFY(dialog->rect().contains(bars.first()->geometry()));
    QVERIFY(shown<QPushButton>(dialog.get()).isEmpty());
    const QList<QPushButton *> buttons = dialog->findChildren<QPushButton *>();
    QStringList buttonTexts;
    for (const QPushButton *button : buttons)
        buttonTexts.append(button->text());
    buttonTexts.sort();
    QCOMPARE(buttonTexts, QStringList({ QStringLiteral("Закрыть"), QStringLiteral("Прервать") }));

    // Nothing runs until the event loop does; then preparation takes over.
    const QStringList cacheFilter{ "Quorvanta Updater-*" };
    QVERIFY(!QFile::exists(m_dir->filePath("handoff")));
    QVERIFY(QDir::temp().entryList(cacheFilter, QDir::Dirs).isEmpty());
    QTRY_COMPARE(readFile(m_dir->filePath("handoff")), QByteArray("ready"));
    QCOMPARE(labels.first()->text(), QStringLiteral("Ожидание закрытия Quorvanta..."));
    QCOMPARE(QDir::temp().entryList(cacheFilter, QDir::Dirs).size(), 1);

    // Destruction releases the lock and removes the cache directory.
    dialog.reset();
    QCOMPARE(QDir::temp().entryList(cacheFilter, QDir::Dirs), QStringList());
    QVERIFY(QFileInfo(stateDir()).isDir());
    const QStringList locks = QDir(stateDir()).entryList({ "Quorvanta-update-*.lock" }, QDir::Files);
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
    // Each request is checked on its own: one that closed the window would leave it hidden.
    QSignalSpy ended(dialog.get(), &QDialog::finished);
    QVERIFY(!dialog->close());
    QCoreApplication::processEvents();
    QVERIFY(dialog->isVisible());
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    QVERIFY(dialog->isVisible());
    dialog->reject();
    QCoreApplication::processEvents();
    QVERIFY(dialog->isVisible());
    QCOMPARE(ended.size(), 0);
    QVERIFY(!dialog->m_run->isReported());

    // Once the outcome is reported the same requests close the window.
    dialog->m_run->m_finished = true;
    dialog->m_run->m_reported = true;
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    QVERIFY(!dialog->isVisible());
    dialog->show();
    QVERIFY(dialog->close());
    QVERIFY(!dialog->isVisible());
}

void tst_UpdateDialog::appendLogKeepsTail()
{
    auto dialog = makeDialog();

    dialog->m_run->appendLog(QByteArray());
    QVERIFY(dialog->m_run->m_logTail.isEmpty());

    dialog->m_run->appendLog("first\n");
    QCOMPARE(dialog->m_run->m_logTail, QByteArray("first\n"));

    QByteArray big(20000, 'x');
    for (int i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    dialog->m_run->appendLog(big);
    QCOMPARE(dialog->m_run->m_logTail.size(), 16384);
    QCOMPARE(dialog->m_run->m_logTail, big.right(16384));

    // Small pieces slide the window byte by byte.
    dialog->m_run->appendLog("end");
    QCOMPARE(dialog->m_run->m_logTail, (big + "end").right(16384));
    dialog->m_run->appendLog(QByteArray());
    QCOMPARE(dialog->m_run->m_logTail, (big + "end").right(16384));
}

void tst_UpdateDialog::logFileRecords()
{
    QVERIFY(TestSupport::makePrivateDir(stateDir()));
    QVERIFY(writeFile(logPath(), "an earlier run's log, longer than what follows\n"));
    auto dialog = makeDialog();
    dialog->m_run->m_repository = QStringLiteral("https://обновления.example/репо путь");
    // What preparation sets before the log opens.
    QString error;
    dialog->m_run->m_stateDir = stateDir();
    dialog->m_run->m_identity = UpdateIdentity::key(m_dir->filePath("install"), error);
    dialog->m_run->m_stateReady = true;

    dialog->m_run->openLog();
    QVERIFY(dialog->m_run->m_logFile.isOpen());
    const QByteArray repositoryLine = "Repository: " + dialog->m_run->m_repository.toUtf8() + "\n";
    QCOMPARE(readFile(logPath()), repositoryLine);

    const QByteArray toolOutput = "tool line\r\nno line end";
    dialog->m_run->appendLog(toolOutput);
    dialog->m_run->appendLog(QByteArray());
    // Flushed at once: another process reading the file sees every append.
    QCOMPARE(readFile(logPath()), repositoryLine + toolOutput);
    QCOMPARE(dialog->m_run->m_logTail, toolOutput);

    dialog->m_run->m_logFile.close();
    dialog->m_run->appendLog("after close");
    QCOMPARE(readFile(logPath()), repositoryLine + toolOutput);
    QCOMPARE(dialog->m_run->m_logTail, toolOutput + "after close");
}

void tst_UpdateDialog::logNameTaken_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("nothing there") << "none";
    QTest::newRow("symbolic link to a file") << "link";
    QTest::newRow("dangling symbolic link") << "dangling";
    QTest::newRow("fifo with a reader") << "fifo";
    QTest::newRow("fifo without a reader") << "lonely-fifo";
    QTest::newRow("directory") << "directory";
    QTest::newRow("hard link to another file") << "hardlink";
    QTest::newRow("another user's file anyone may write") << "foreign";
    // Root may write into it all the same.
    QTest::newRow("another user's file only they may write") << "foreign-private";
    QTest::newRow("own file anyone may write") << "writable";
}

void tst_UpdateDialog::logNameTaken()
{
    QFETCH(QString, kind);
    const QByteArray planted = "planted by someone else\n";
    const QString victim = m_dir->filePath("victim");
    QVERIFY(writeFile(victim, planted));
    // The state directory as the updater makes it; what stands in it is checked all the same.
    QVERIFY(TestSupport::makePrivateDir(stateDir()));
    const QByteArray name = QFile::encodeName(logPath());
    int reader = -1;
    if (kind == "link") {
        QVERIFY(QFile::link(victim, logPath()));
    } else if (kind == "dangling") {
        QVERIFY(QFile::link(m_dir->filePath("created-through-link"), logPath()));
    } else if (kind == "fifo") {
        // With a reader at the other end an open for writing succeeds at once.
        QCOMPARE(::mkfifo(name.constData(), 0666), 0);
        reader = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(reader >= 0);
    } else if (kind == "lonely-fifo") {
        QCOMPARE(::mkfifo(name.constData(), 0666), 0);
    } else if (kind == "directory") {
        QVERIFY(QDir().mkpath(logPath() + "/inside"));
    } else if (kind == "hardlink") {
        QCOMPARE(::link(QFile::encodeName(victim).constData(), name.constData()), 0);
    } else if (kind.startsWith("foreign") || kind == "writable") {
        QVERIFY(writeFile(logPath(), planted));
        QCOMPARE(::chmod(name.constData(), kind == "foreign-private" ? 0644 : 0666), 0);
        if (kind.startsWith("foreign")) {
            const passwd *nobody = ::getpwnam("nobody");
            QVERIFY(nobody);
            if (::chown(name.constData(), nobody->pw_uid, nobody->pw_gid) != 0)
                QSKIP("only root can give a file to another user");
        }
    }
    struct stat before = {};
    const bool taken = ::lstat(name.constData(), &before) == 0;

    // Preparation opens the log, then waits for the client's confirmation.
    auto dialog = makeDialog(m_dir->filePath("handoff"));
    dialog->show();
    QTRY_COMPARE(readFile(m_dir->filePath("handoff")), QByteArray("ready"));
    dialog->m_run->appendLog("tool output\n");
    QVERIFY(dialog->m_run->m_logFile.isOpen());

    const QStringList privateLogs =
            QDir(stateDir()).entryList({ "Quorvanta-update-??????.log" }, QDir::Files);
    QCOMPARE(privateLogs.size(), taken ? 1 : 0);
    const QString log = taken ? QDir(stateDir()).filePath(privateLogs.first()) : logPath();
    QCOMPARE(dialog->m_run->m_logPath, log);
    QCOMPARE(readFile(log), QByteArray("Repository: https://updates.example/repo\ntool output\n"));
    struct stat status;
    QCOMPARE(::lstat(QFile::encodeName(log).constData(), &status), 0);
    QVERIFY(S_ISREG(status.st_mode));
    QCOMPARE(status.st_uid, ::geteuid());
    QCOMPARE(status.st_mode & 07777, mode_t(0600));

    // The failure names the file that holds the log, in the message and in the client's record.
    TestSupport::BoxDismisser user;
    dialog->m_run->finishWithError(QStringLiteral("Сбой"), false);
    QCOMPARE(user.boxes.size(), 1);
    const QString text = QStringLiteral("Сбой\n\nЛог: ") + log;
    QCOMPARE(user.boxes.first().text, text);
    QCOMPARE(readFile(m_dir->filePath("handoff")), "error\n" + text.toUtf8());
    QVERIFY(readFile(log).endsWith("tool output\n\nUpdate error: Сбой\n"));

    // Not a byte reached the entry that was there.
    if (!taken)
        return;
    struct stat after = {};
    QCOMPARE(::lstat(name.constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_size, before.st_size);
    QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    QCOMPARE(readFile(victim), planted);
    QVERIFY(!QFileInfo::exists(m_dir->filePath("created-through-link")));
    if (kind.startsWith("foreign") || kind == "writable")
        QCOMPARE(readFile(logPath()), planted);
    if (kind == "directory")
        QCOMPARE(QDir(logPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{ "inside" });
    if (reader >= 0) {
        // End of file and not a byte: the updater's end was opened and closed again unused.
        char byte;
        QCOMPARE(::read(reader, &byte, 1), ssize_t(0));
        ::close(reader);
    }
}

void tst_UpdateDialog::failureText_data()
{
    QTest::addColumn<QString>("ownFilesDir");
    QTest::addColumn<QString>("logPath");
    QTest::addColumn<QString>("shownPath");

    const QString windowsTemp = QStringLiteral("C:/Users/Пользователь/AppData/Local/Temp");
    QTest::newRow("the log being written")
            << windowsTemp << windowsTemp + "/Quorvanta-update-Ab12Cd.log"
            << windowsTemp + "/Quorvanta-update-Ab12Cd.log";
    // A log that was never written is never named.
    QTest::newRow("no log opened yet") << windowsTemp << QString() << QString();
    QTest::newRow("no directory for it") << QString() << QString() << QString();
}

void tst_UpdateDialog::failureText()
{
    QFETCH(QString, ownFilesDir);
    QFETCH(QString, logPath);
    QFETCH(QString, shownPath);
    auto dialog = makeDialog();
    dialog->m_run->m_ownFilesDir = ownFilesDir;
    dialog->m_run->m_logPath = logPath;

    // In the system's own form: backslashes on Windows. Here that is the same string.
    const QString details = QStringLiteral("Сбой\n\nНе удалось восстановить lib/data.bin.");
    QCOMPARE(dialog->m_run->failureText(details),
             shownPath.isEmpty()
                     ? details
                     : details + "\n\nЛог: " + QString(shownPath).replace(u'/', QDir::separator()));
}

void tst_UpdateDialog::handoffWrite()
{
    auto dialog = makeDialog();
    QVERIFY(dialog->m_run->writeHandoffFile("ready"));
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files).size(), 2);

    const QString handoff = m_dir->filePath("handoff");
    QVERIFY(writeFile(handoff, "continue left over from an earlier run"));
    dialog->m_run->m_handoffFile = handoff;
    QVERIFY(dialog->m_run->writeHandoffFile("ready"));
    QCOMPARE(readFile(handoff), QByteArray("ready"));
    const QByteArray error = "error\n" + QStringLiteral("Сбой\n\nподробности").toUtf8();
    QVERIFY(dialog->m_run->writeHandoffFile(error));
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
    dialog->m_run->m_handoffFile = handoff;

    bool written = true;
    if (kind == "file-size-limit") {
        // The save file cannot take the whole record, which stops root too.
        FileSizeLimit limit(3);
        QVERIFY(limit.isOk());
        written = dialog->m_run->writeHandoffFile("ready");
    } else {
        written = dialog->m_run->writeHandoffFile("ready");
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
    QCOMPARE(dialog->m_run->clientConfirmed(), confirmed);

    // An endless file is decided from its first bytes, not read whole.
    dialog->m_run->m_handoffFile = QStringLiteral("/dev/zero");
    QVERIFY(!dialog->m_run->clientConfirmed());
}

QTEST_MAIN(tst_UpdateDialog)
#include "tst_update_dialog.moc"
