// The private state directory: where it lies for the environment it is given, that it is created
// for the user alone, and that anything another user could have put at its name is refused
// before it is used. Runs as root in CI, so another owner is made with chown.
#include "update_state.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString UnsafeStart = QStringLiteral("Каталог файлов программы обновления ");
const QString UnsafeEnd = QStringLiteral(" небезопасен: он должен принадлежать вам, не быть ссылкой и не быть доступен для записи другим.");
const QString NotCreatedStart = QStringLiteral("Не удалось создать каталог файлов программы обновления ");

// Sets or unsets a variable for one scope.
class Environment
{
public:
    Environment(const char *name, const QByteArray &value, bool set = true)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        if (set)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~Environment()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

QString accountHome()
{
    const passwd *account = ::getpwuid(::geteuid());
    return account ? QFile::decodeName(account->pw_dir) : QString();
}

mode_t modeOf(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777
                                                                       : mode_t(-1);
}

} // namespace

class tst_UpdateState : public QObject
{
    Q_OBJECT

private slots:
    void location_data();
    void location();
    void insideInstallation();
    void created();
    void refused_data();
    void refused();
    void notCreated();
};

void tst_UpdateState::location_data()
{
    QTest::addColumn<QByteArray>("stateHome");
    QTest::addColumn<bool>("stateHomeSet");
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<bool>("homeSet");
    QTest::addColumn<QString>("expected"); // "@home" is the account's home

    QTest::newRow("XDG_STATE_HOME") << QByteArray("/srv/state") << true << QByteArray("/home/x")
                                    << true << "/srv/state/quorvanta-updater";
    QTest::newRow("HOME") << QByteArray() << false << QByteArray("/home/x") << true
                          << "/home/x/.local/state/quorvanta-updater";
    QTest::newRow("empty XDG_STATE_HOME") << QByteArray() << true << QByteArray("/home/x") << true
                                          << "/home/x/.local/state/quorvanta-updater";
    QTest::newRow("relative XDG_STATE_HOME ignored")
            << QByteArray("state") << true << QByteArray("/home/x") << true
            << "/home/x/.local/state/quorvanta-updater";
    QTest::newRow("HOME unset") << QByteArray() << false << QByteArray() << false
                                << "@home/.local/state/quorvanta-updater";
    QTest::newRow("HOME empty") << QByteArray() << false << QByteArray() << true
                                << "@home/.local/state/quorvanta-updater";
}

void tst_UpdateState::location()
{
    QFETCH(QByteArray, stateHome);
    QFETCH(bool, stateHomeSet);
    QFETCH(QByteArray, home);
    QFETCH(bool, homeSet);
    QFETCH(QString, expected);

    const QString accountDir = accountHome();
    QVERIFY(!accountDir.isEmpty());
    expected.replace(QStringLiteral("@home"), QDir::cleanPath(accountDir));
    QTemporaryDir install;
    QVERIFY(install.isValid());

    const Environment xdg("XDG_STATE_HOME", stateHome, stateHomeSet);
    const Environment homeVariable("HOME", home, homeSet);
    QCOMPARE(UpdateState::directory(install.path()), expected);
}

// The installation holds the usual place: the state goes beside the installation instead, where
// no restore rolls it back.
void tst_UpdateState::insideInstallation()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString install = root.filePath("home");
    QVERIFY(QDir().mkpath(install + "/.local"));
    // Through a link as well: the comparison is of the resolved paths.
    QVERIFY(QFile::link(install, root.filePath("link")));

    const Environment xdg("XDG_STATE_HOME", QByteArray(), false);
    {
        const Environment home("HOME", QFile::encodeName(install));
        QCOMPARE(UpdateState::directory(install), root.filePath("quorvanta-updater"));
    }
    {
        const Environment home("HOME", QFile::encodeName(root.filePath("link")));
        QCOMPARE(UpdateState::directory(install), root.filePath("quorvanta-updater"));
    }
    {
        // A sibling whose name begins with the installation's lies outside.
        const Environment home("HOME", QFile::encodeName(root.filePath("home2")));
        QCOMPARE(UpdateState::directory(install),
                 root.filePath("home2/.local/state/quorvanta-updater"));
    }
    {
        // The installation is the root: nothing lies outside it.
        const Environment home("HOME", QByteArray("/root-of-nothing"));
        QCOMPARE(UpdateState::directory(QStringLiteral("/")), QString());
        QString error;
        QVERIFY(!UpdateState::prepare(QString(), error));
        QCOMPARE(error, QStringLiteral("Не удалось выбрать каталог файлов программы обновления вне установки."));
    }
}

void tst_UpdateState::created()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString dir = root.filePath("a/b/quorvanta-updater");
    // Whatever the umask, the directory is the user's alone.
    const mode_t oldMask = ::umask(0);
    QString error;
    const bool prepared = UpdateState::prepare(dir, error);
    ::umask(oldMask);
    QVERIFY2(prepared, qPrintable(error));
    QCOMPARE(modeOf(dir), mode_t(0700));
    // The parents are the user's, made as usual.
    QCOMPARE(modeOf(root.filePath("a")), mode_t(0777));

    // A second run finds it ready, and so does every check before a use.
    QVERIFY2(UpdateState::prepare(dir, error), qPrintable(error));
    QVERIFY2(UpdateState::isPrivate(dir, error), qPrintable(error));
    QCOMPARE(modeOf(dir), mode_t(0700));
}

void tst_UpdateState::refused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("symbolic link to a private directory") << "link";
    QTest::newRow("another user's") << "owner";
    QTest::newRow("writable by the group") << "group";
    QTest::newRow("writable by others") << "others";
    QTest::newRow("sticky and writable by all") << "sticky";
    QTest::newRow("a file") << "file";
    QTest::newRow("a FIFO") << "fifo";
}

void tst_UpdateState::refused()
{
    QFETCH(QString, kind);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString dir = root.filePath("quorvanta-updater");
    const QByteArray name = QFile::encodeName(dir);
    const QString target = root.filePath("target");
    QVERIFY(QDir().mkdir(target));
    QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0700), 0);
    if (kind == "link") {
        QVERIFY(QFile::link(target, dir));
    } else if (kind == "owner") {
        QVERIFY(QDir().mkdir(dir));
        QCOMPARE(::chmod(name.constData(), 0700), 0);
        const passwd *nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        if (::geteuid() != 0)
            QSKIP("only root can give a directory to another user");
        QCOMPARE(::chown(name.constData(), nobody->pw_uid, nobody->pw_gid), 0);
    } else if (kind == "group" || kind == "others" || kind == "sticky") {
        QVERIFY(QDir().mkdir(dir));
        const mode_t mode = kind == "group" ? 0770 : kind == "others" ? 0702 : 01777;
        QCOMPARE(::chmod(name.constData(), mode), 0);
    } else if (kind == "file") {
        QFile file(dir);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    }
    const mode_t before = modeOf(dir);

    QString error;
    QVERIFY(!UpdateState::isPrivate(dir, error));
    QCOMPARE(error, UnsafeStart + dir + UnsafeEnd);
    error.clear();
    QVERIFY(!UpdateState::prepare(dir, error));
    QCOMPARE(error, UnsafeStart + dir + UnsafeEnd);
    // Nothing was changed to make it pass, and nothing was made through the link.
    QCOMPARE(modeOf(dir), before);
    QVERIFY(QDir(target).isEmpty());
}

void tst_UpdateState::notCreated()
{
    // A file where a parent must be stops root too.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QFile blocker(root.filePath("state"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString dir = root.filePath("state/quorvanta-updater");
    QString error;
    QVERIFY(!UpdateState::prepare(dir, error));
    QCOMPARE(error, NotCreatedStart + dir + QLatin1Char('.'));
    QVERIFY(!UpdateState::isPrivate(dir, error));
    QCOMPARE(error, NotCreatedStart + dir + QLatin1Char('.'));
    QVERIFY(QFileInfo(root.filePath("state")).isFile());
}

QTEST_GUILESS_MAIN(tst_UpdateState)
#include "tst_update_state.moc"
