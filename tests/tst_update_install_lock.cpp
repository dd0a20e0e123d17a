// The installation's lock against second updaters in processes of their own (the probe): through
// another state directory, another spelling of the installation, a bind mount and as another
// user; a lock whose holder died is free; and a child process started while the lock is held does
// not keep it.
#include "update_identity.h"
#include "update_install_lock.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Probe
{
    QString output;
    int exitCode = -1;
};

// A second updater's attempt, in a process of its own, as prefix (setpriv ...) says.
Probe probe(const QString &stateDir, const QString &installDir, const QStringList &prefix = {})
{
    QProcess process;
    const QStringList arguments = QStringList{ QStringLiteral(INSTALL_LOCK_PROBE), stateDir, installDir };
    if (prefix.isEmpty())
        process.start(QStringLiteral(INSTALL_LOCK_PROBE), arguments.mid(1));
    else
        process.start(prefix.first(), prefix.mid(1) + arguments);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000))
        return {};
    return { QString::fromUtf8(process.readAllStandardOutput()).trimmed()
                     + QString::fromUtf8(process.readAllStandardError()).trimmed(),
             process.exitCode() };
}

QString keyOf(const QString &dir)
{
    QString error;
    return UpdateIdentity::key(dir, error);
}

bool makePrivate(const QString &dir)
{
    return QDir().mkpath(dir) && ::chmod(QFile::encodeName(dir).constData(), 0700) == 0;
}

} // namespace

class tst_UpdateInstallLock : public QObject
{
    Q_OBJECT

private slots:
    void secondUpdaterRefused_data();
    void secondUpdaterRefused();
    void otherUser();
    void holderDied_data();
    void holderDied();
    void notInheritedByChild();
    void changedDirectoryRefused();
    void stateDirectoryUnusable();
};

void tst_UpdateInstallLock::secondUpdaterRefused_data()
{
    QTest::addColumn<QString>("secondState");   // relative to the test's root
    QTest::addColumn<QString>("secondInstall"); // relative to the test's root; "@mount" a bind mount
    QTest::newRow("same spelling, same state") << "state" << "Quorvanta";
    QTest::newRow("another state directory") << "other-state" << "Quorvanta";
    QTest::newRow("through a link") << "other-state" << "link";
    QTest::newRow("through dot-dot") << "state" << "state/../Quorvanta/.";
    QTest::newRow("through a bind mount") << "other-state" << "@mount";
}

void tst_UpdateInstallLock::secondUpdaterRefused()
{
    QFETCH(QString, secondState);
    QFETCH(QString, secondInstall);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString install = root.filePath("Quorvanta");
    QVERIFY(QDir().mkpath(install));
    QVERIFY(makePrivate(root.filePath("state")));
    QVERIFY(makePrivate(root.filePath("other-state")));
    QVERIFY(QFile::link(install, root.filePath("link")));
    QString second = root.filePath(secondInstall);
    bool mounted = false;
    if (secondInstall == "@mount") {
        if (::geteuid() != 0)
            QSKIP("only root may bind-mount");
        second = root.filePath("mounted");
        QVERIFY(QDir().mkpath(second));
        QCOMPARE(QProcess::execute("mount", { "--bind", install, second }), 0);
        mounted = true;
    }
    const auto unmount = qScopeGuard([&] {
        if (mounted)
            QProcess::execute("umount", { second });
    });

    UpdateInstallLock lock;
    QString error;
    QCOMPARE(lock.lock(root.filePath("state"), install, keyOf(install), error), UpdateInstallLock::Held);
    QVERIFY(lock.isLocked());
    QCOMPARE(lock.fileName(), root.filePath("state/" + UpdateInstallLock::fileNameFor(keyOf(install))));

    Probe refused = probe(root.filePath(secondState), second);
    QCOMPARE(refused.output, QStringLiteral("busy"));
    QCOMPARE(refused.exitCode, 1);

    // Free once released: the same second updater gets it.
    lock.unlock();
    QVERIFY(!lock.isLocked());
    Probe held = probe(root.filePath(secondState), second);
    QCOMPARE(held.output, QStringLiteral("held"));
    QCOMPARE(held.exitCode, 0);
}

// The lock on the installation itself is what an updater of another user, with a state directory
// of its own, meets.
void tst_UpdateInstallLock::otherUser()
{
    const passwd *nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        QSKIP("runs the second updater as nobody, which needs root");
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QCOMPARE(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    const QString install = root.filePath("Quorvanta");
    QVERIFY(QDir().mkpath(install));
    QCOMPARE(::chmod(QFile::encodeName(install).constData(), 0755), 0);
    QVERIFY(makePrivate(root.filePath("state")));
    const QString otherState = root.filePath("nobody-state");
    QVERIFY(makePrivate(otherState));
    QCOMPARE(::chown(QFile::encodeName(otherState).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    // A copy of the probe that nobody may run, wherever the build lies.
    const QString probeCopy = root.filePath("install_lock_probe");
    QVERIFY(QFile::copy(QStringLiteral(INSTALL_LOCK_PROBE), probeCopy));
    QCOMPARE(::chmod(QFile::encodeName(probeCopy).constData(), 0755), 0);
    const QStringList asNobody = { "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                   probeCopy };

    const auto run = [&] {
        QProcess process;
        process.start(asNobody.first(), asNobody.mid(1) + QStringList{ otherState, install });
        process.closeWriteChannel();
        process.waitForFinished(30000);
        return QString::fromUtf8(process.readAll()).trimmed();
    };
    QCOMPARE(run(), QStringLiteral("held"));

    UpdateInstallLock lock;
    QString error;
    QCOMPARE(lock.lock(root.filePath("state"), install, keyOf(install), error), UpdateInstallLock::Held);
    QCOMPARE(run(), QStringLiteral("busy"));
}

void tst_UpdateInstallLock::holderDied_data()
{
    QTest::addColumn<bool>("emptied");
    QTest::newRow("killed while it held the lock") << false;
    // A kill between the file's creation and its write, or a power cut before the write reached
    // the disk: the file is there and empty.
    QTest::newRow("died before its lock file was written") << true;
}

void tst_UpdateInstallLock::holderDied()
{
    QFETCH(bool, emptied);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString install = root.filePath("Quorvanta");
    QVERIFY(QDir().mkpath(install));
    QVERIFY(makePrivate(root.filePath("state")));

    QProcess holder;
    holder.start(QStringLiteral(INSTALL_LOCK_PROBE), { root.filePath("state"), install, "hold" });
    const auto end = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished();
    });
    QVERIFY(holder.waitForStarted());
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += holder.readAllStandardOutput()) == "held\n", 30000);

    UpdateInstallLock lock;
    QString error;
    QCOMPARE(lock.lock(root.filePath("state"), install, keyOf(install), error), UpdateInstallLock::Busy);
    QVERIFY(!lock.isLocked());

    // Killed, it leaves its lock file behind; its death frees both locks.
    holder.kill();
    QVERIFY(holder.waitForFinished());
    const QString lockFile = root.filePath("state/" + UpdateInstallLock::fileNameFor(keyOf(install)));
    QVERIFY(QFileInfo::exists(lockFile));
    if (emptied)
        QVERIFY(QFile(lockFile).resize(0));
    QCOMPARE(lock.lock(root.filePath("state"), install, keyOf(install), error), UpdateInstallLock::Held);
}

// The maintenance tool and the restarted client are children of the updater: when the updater is
// gone, the installation must be free although they still run.
void tst_UpdateInstallLock::notInheritedByChild()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString install = root.filePath("Quorvanta");
    QVERIFY(QDir().mkpath(install));
    QVERIFY(makePrivate(root.filePath("state")));

    auto lock = std::make_unique<UpdateInstallLock>();
    QString error;
    QCOMPARE(lock->lock(root.filePath("state"), install, keyOf(install), error), UpdateInstallLock::Held);
    QProcess child;
    child.start("sleep", { "60" });
    QVERIFY(child.waitForStarted());
    // The child's open descriptors, as the system shows them: none is the installation.
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(child.processId()));
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot))
        QVERIFY2(QFileInfo(fds.filePath(fd)).symLinkTarget() != install, qPrintable(fd));
    lock.reset();

    const Probe held = probe(root.filePath("state"), install);
    child.kill();
    child.waitForFinished();
    QCOMPARE(held.output, QStringLiteral("held"));
}

// The key was taken at the start; a directory put in the installation's place since is not it.
void tst_UpdateInstallLock::changedDirectoryRefused()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString install = root.filePath("Quorvanta");
    QVERIFY(QDir().mkpath(install));
    QVERIFY(makePrivate(root.filePath("state")));
    const QString key = keyOf(install);
    QVERIFY(QDir(root.path()).rename("Quorvanta", "Quorvanta.old"));
    QVERIFY(QDir().mkpath(install));

    UpdateInstallLock lock;
    QString error;
    QCOMPARE(lock.lock(root.filePath("state"), install, key, error), UpdateInstallLock::Failed);
    QVERIFY(!error.isEmpty());
    QVERIFY(!lock.isLocked());
    QVERIFY(QDir(root.filePath("state")).isEmpty());
}

// A lock file that cannot be made (here: the state directory is gone) fails the lock, and the
// installation is free again at once.
void tst_UpdateInstallLock::stateDirectoryUnusable()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString install = root.filePath("Quorvanta");
    QVERIFY(QDir().mkpath(install));
    QVERIFY(makePrivate(root.filePath("other")));

    UpdateInstallLock lock;
    QString error;
    QCOMPARE(lock.lock(root.filePath("missing"), install, keyOf(install), error),
             UpdateInstallLock::Failed);
    QVERIFY(error.contains(QDir::toNativeSeparators(root.filePath("missing"))));
    QVERIFY(!lock.isLocked());
    QCOMPARE(probe(root.filePath("other"), install).output, QStringLiteral("held"));
}

QTEST_GUILESS_MAIN(tst_UpdateInstallLock)
#include "tst_update_install_lock.moc"
