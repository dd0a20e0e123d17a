// The installation's identity: one key for every way of reaching one directory, two keys for two
// directories, also when their names differ only in letter case.
#include "update_identity.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

// Each test builds a fresh tree under its own QTemporaryDir, takes keys of paths in it and
// compares them with each other, so no literal key is written down. The data rows hold names
// relative to that tree or the kind of entry to make, and the test function turns them into real
// paths. The tests share no state and do not depend on their order.
class tst_UpdateIdentity : public QObject
{
    Q_OBJECT

private slots:
    void sameDirectory_data();
    void sameDirectory();
    void bindMount();
    void differentDirectories_data();
    void differentDirectories();
    void noDirectory_data();
    void noDirectory();
};

namespace {

// A failure comes back as an empty string with its reason in the warning. Two failures would
// compare equal, so callers must rule out an empty key before equality means anything.
QString keyOf(const QString &path)
{
    QString error;
    const QString key = UpdateIdentity::key(path, error);
    if (key.isEmpty())
        qWarning("no key for %s: %s", qPrintable(path), qPrintable(error));
    return key;
}

} // namespace

void tst_UpdateIdentity::sameDirectory_data()
{
    QTest::addColumn<QString>("spelling"); // relative to the test's root
    QTest::newRow("trailing slash") << "Quorvanta/";
    QTest::newRow("dot parts") << "./Quorvanta/./";
    QTest::newRow("up and down") << "other/../Quorvanta";
    QTest::newRow("symbolic link") << "link";
    QTest::newRow("through a linked parent") << "linked-parent/Quorvanta";
    // "link-to-other/.." is the parent of other's real place, and the system resolves it so.
    QTest::newRow("dot-dot after a link") << "link-to-nested/../Quorvanta";
}

void tst_UpdateIdentity::sameDirectory()
{
    QFETCH(QString, spelling);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir().mkpath(root.filePath("Quorvanta")));
    QVERIFY(QDir().mkpath(root.filePath("other")));
    QVERIFY(QDir().mkpath(root.filePath("deep/nested")));
    QVERIFY(QFile::link(root.filePath("Quorvanta"), root.filePath("link")));
    // Points at the root itself, so "linked-parent/Quorvanta" reaches the same directory through a
    // linked parent.
    QVERIFY(QFile::link(root.path(), root.filePath("linked-parent")));
    // Its ".." is "deep", where another "Quorvanta" is.
    QVERIFY(QDir().mkpath(root.filePath("deep/Quorvanta")));
    QVERIFY(QFile::link(root.filePath("deep/nested"), root.filePath("link-to-nested")));

    // "link-to-nested/../Quorvanta" goes to deep/nested, up to deep, then to deep/Quorvanta.
    // Dropping "link-to-nested/.." as text would give the root's own Quorvanta instead.
    const QString expectedDir = spelling.startsWith("link-to-nested") ? root.filePath("deep/Quorvanta")
                                                                     : root.filePath("Quorvanta");
    const QString expected = keyOf(expectedDir);
    // Checked before the comparison: with an empty key here, a spelling that also failed would
    // pass.
    QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(expected).hasMatch());
    QCOMPARE(keyOf(root.filePath(spelling)), expected);
    if (spelling.startsWith("link-to-nested"))
        QVERIFY(keyOf(root.filePath(spelling)) != keyOf(root.filePath("Quorvanta")));
}

// CI runs as root, which may mount.
void tst_UpdateIdentity::bindMount()
{
    if (::geteuid() != 0)
        QSKIP("only root may bind-mount");
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString install = root.filePath("Quorvanta");
    const QString mountPoint = root.filePath("mounted");
    QVERIFY(QDir().mkpath(install));
    QVERIFY(QDir().mkpath(mountPoint));
    // Taken while the mount point is still a directory of its own; the same path must give another
    // key once install is mounted over it.
    const QString before = keyOf(mountPoint);
    QCOMPARE(QProcess::execute("mount", { "--bind", install, mountPoint }), 0);
    const QString throughMount = keyOf(mountPoint);
    // Unmounted before any key is compared, since a failed comparison returns at once and would
    // leave the mount inside the tree that root's destructor removes.
    QCOMPARE(QProcess::execute("umount", { mountPoint }), 0);
    QCOMPARE(throughMount, keyOf(install));
    QVERIFY(before != throughMount);
}

void tst_UpdateIdentity::differentDirectories_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    // Needs a file system that tells letter case apart; elsewhere both names would reach one
    // directory.
    QTest::newRow("letter case") << "Quorvanta" << "quorvanta";
    QTest::newRow("siblings") << "Quorvanta" << "Quorvanta2";
    QTest::newRow("nested") << "Quorvanta" << "Quorvanta/Quorvanta";
}

void tst_UpdateIdentity::differentDirectories()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir().mkpath(root.filePath(first)));
    QVERIFY(QDir().mkpath(root.filePath(second)));
    const QString a = keyOf(root.filePath(first));
    const QString b = keyOf(root.filePath(second));
    // One empty key would still differ from a real one, so both are checked first.
    QVERIFY(!a.isEmpty());
    QVERIFY(!b.isEmpty());
    QVERIFY(a != b);
}

void tst_UpdateIdentity::noDirectory_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << "missing";
    QTest::newRow("a file") << "file";
    QTest::newRow("a dangling link") << "dangling";
    QTest::newRow("empty path") << "empty";
}

void tst_UpdateIdentity::noDirectory()
{
    QFETCH(QString, kind);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QString path = root.filePath("entry");
    // "missing" has no branch: nothing is created at the path.
    if (kind == "file") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (kind == "dangling") {
        QVERIFY(QFile::link(root.filePath("gone"), path));
    } else if (kind == "empty") {
        path.clear();
    }
    // Calls key directly, not through keyOf, because the error text is checked too.
    QString error;
    QCOMPARE(UpdateIdentity::key(path, error), QString());
    QVERIFY(!error.isEmpty());
}

QTEST_GUILESS_MAIN(tst_UpdateIdentity)
#include "tst_update_identity.moc"
