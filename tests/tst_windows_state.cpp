// The state directory and the installation's lock on a Windows system (Wine): the directory is
// made under the prefix's %LOCALAPPDATA%, a link in its place is refused, and the lock is met
// through a second spelling of the installation's path, a drive letter of its own for its parent
// as subst makes one.
#include "wine_driver.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

QStringList probe(const QStringList &arguments)
{
    QProcess process;
    process.start("wine", QStringList{ WineDriver::fixture("install_lock_probe.exe") } + arguments);
    process.closeWriteChannel();
    if (!process.waitForFinished(120000))
        return { "no end" };
    return QString::fromUtf8(process.readAllStandardOutput()).remove('\r').split('\n', Qt::SkipEmptyParts);
}

} // namespace

class tst_WindowsState : public QObject
{
    Q_OBJECT

private slots:
    void stateAndLock();
    void linkRefused();
};

void tst_WindowsState::stateAndLock()
{
    const QString prefix = qEnvironmentVariable("WINEPREFIX");
    QVERIFY(!prefix.isEmpty());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString install = dir.filePath("Quorvanta");
    QVERIFY(QDir().mkpath(install));
    const QString drive = prefix + "/dosdevices/y:";
    QFile::remove(drive);
    QVERIFY(QFile::link(dir.path(), drive));
    const auto removeDrive = qScopeGuard([&] { QFile::remove(drive); });

    const QStringList first = probe({ "-", WineDriver::nativePath(install) });
    QCOMPARE(first.size(), 2);
    QVERIFY2(first.at(0).startsWith("state C:\\users\\")
                     && first.at(0).endsWith("\\AppData\\Local\\Quorvanta\\Updater"),
             qPrintable(first.at(0)));
    QCOMPARE(first.at(1), QStringLiteral("held"));
    QString unixState = first.at(0).mid(6);
    unixState.replace('\\', '/').replace(0, 2, prefix + "/drive_c");
    QVERIFY2(QFileInfo(unixState).isDir(), qPrintable(unixState));

    QProcess holder;
    holder.start("wine", { WineDriver::fixture("install_lock_probe.exe"), "-",
                           WineDriver::nativePath(install), "hold" });
    const auto end = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished();
    });
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += holder.readAllStandardOutput()).contains("held"), 120000);

    // Another state directory, another drive letter: the mutex on the identity is what is met.
    QCOMPARE(probe({ "C:\\users\\Public", "Y:\\Quorvanta" }), QStringList{ "busy" });
    QCOMPARE(probe({ "-", "Y:\\Quorvanta" }).value(1), QStringLiteral("busy"));

    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(120000));
    QCOMPARE(probe({ "C:\\users\\Public", "Y:\\Quorvanta" }), QStringList{ "held" });
}

// Wine shows a symbolic link as a reparse point to GetFileAttributesW, though not through a handle
// opened with FILE_FLAG_OPEN_REPARSE_POINT; either way the directory behind it is not used.
void tst_WindowsState::linkRefused()
{
    const QString prefix = qEnvironmentVariable("WINEPREFIX");
    QVERIFY(!prefix.isEmpty());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString install = dir.filePath("Quorvanta");
    QVERIFY(QDir().mkpath(install));
    // The prefix is kept from run to run: a link that an earlier run left goes first.
    const QString stateLine = probe({ "-", WineDriver::nativePath(install) }).value(0);
    QVERIFY2(stateLine.startsWith("state "), qPrintable(stateLine));
    const QString state = stateLine.mid(6);
    QString unixState = state;
    unixState.replace('\\', '/').replace(0, 2, prefix + "/drive_c");
    if (QFileInfo(unixState).isSymLink())
        QVERIFY(QFile::remove(unixState));
    QCOMPARE(probe({ "-", WineDriver::nativePath(install) }), (QStringList{ stateLine, "held" }));
    QVERIFY(QDir(unixState).removeRecursively());
    const QString elsewhere = dir.filePath("elsewhere");
    QVERIFY(QDir().mkdir(elsewhere));
    QVERIFY(QFile::link(elsewhere, unixState));
    const auto removeLink = qScopeGuard([&] { QFile::remove(unixState); });

    QCOMPARE(probe({ "-", WineDriver::nativePath(install) }),
             (QStringList{ stateLine,
                           "failed: Каталог файлов программы обновления " + state
                                   + " небезопасен: он должен принадлежать вам, не быть ссылкой и не "
                                     "быть доступен для записи другим." }));
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{});
}

QTEST_GUILESS_MAIN(tst_WindowsState)
#include "tst_windows_state.moc"
