// The flush before the journal goes, on a disk that records its syncs and can fail one
// (tests/fixtures/sync_order.cpp, preloaded by CTest), in a mount namespace of the suite's own
// (CTest starts it through unshare), where it mounts file systems inside the installation.
#include "update_durability.h"
#include "update_test_support.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/mount.h>

using namespace TestSupport;

class tst_UpdateDurability : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void fileSystemsSynced_data();
    void fileSystemsSynced();
    void failureNamesTheFileSystem_data();
    void failureNamesTheFileSystem();

private:
    // A tmpfs at path, which must be an empty directory.
    bool mountAt(const QString &path);
    QStringList synced() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    QStringList m_mounts;
};

void tst_UpdateDurability::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("LD_PRELOAD"), "run through CTest, which preloads the recording disk");
}

void tst_UpdateDurability::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    qputenv("QUORVANTA_SYNC_RECORD", QFile::encodeName(m_dir->filePath("record")));
    qputenv("QUORVANTA_SYNC_SCOPE", QFile::encodeName(QFileInfo(m_dir->path()).canonicalFilePath()));
    qunsetenv("QUORVANTA_SYNC_FAIL");
    QVERIFY(writeFile(m_dir->filePath("install/data/file.dat"), "data"));
    QVERIFY(QDir().mkpath(m_dir->filePath("install/plugins")));
    QVERIFY(QDir().mkpath(m_dir->filePath("outside")));
    QVERIFY(QDir().mkpath(m_dir->filePath("kept")));
}

void tst_UpdateDurability::cleanup()
{
    qunsetenv("QUORVANTA_SYNC_RECORD");
    qunsetenv("QUORVANTA_SYNC_FAIL");
    while (!m_mounts.isEmpty())
        ::umount2(QFile::encodeName(m_mounts.takeLast()).constData(), MNT_DETACH);
    m_dir.reset();
}

bool tst_UpdateDurability::mountAt(const QString &path)
{
    if (::mount("none", QFile::encodeName(path).constData(), "tmpfs", 0, nullptr) != 0) {
        qWarning("tmpfs not mounted at %s: %s", qPrintable(path), qPrintable(qt_error_string(errno)));
        return false;
    }
    m_mounts << path;
    return true;
}

// The directories whose file systems were synced, relative to the test's directory.
QStringList tst_UpdateDurability::synced() const
{
    const QDir base(QFileInfo(m_dir->path()).canonicalFilePath());
    QStringList dirs;
    for (const QByteArray &line : readFile(m_dir->filePath("record")).split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 3 && parts.at(1) == "syncfs")
            dirs << base.relativeFilePath(QString::fromUtf8(parts.at(2)));
    }
    return dirs;
}

void tst_UpdateDurability::fileSystemsSynced_data()
{
    QTest::addColumn<QStringList>("mounts");
    QTest::addColumn<QStringList>("also");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("one file system") << QStringList() << QStringList() << QStringList{ "install" };
    // Mounted below a directory of its own, and below another mount; each is synced once.
    QTest::newRow("mounted inside")
            << QStringList{ "install/plugins", "install/plugins/deep/er" } << QStringList()
            << QStringList{ "install", "install/plugins", "install/plugins/deep/er" };
    // A link inside the installation to a file system elsewhere is never followed.
    QTest::newRow("linked, not mounted")
            << QStringList{ "outside" } << QStringList() << QStringList{ "install" };
    // What a recovery kept outside the installation, on a file system of its own.
    QTest::newRow("kept elsewhere")
            << QStringList{ "kept" } << QStringList{ "kept" } << QStringList{ "install", "kept" };
    QTest::newRow("kept on the same file system")
            << QStringList() << QStringList{ "kept" } << QStringList{ "install" };
}

void tst_UpdateDurability::fileSystemsSynced()
{
    QFETCH(QStringList, mounts);
    QFETCH(QStringList, also);
    QFETCH(QStringList, expected);
    for (const QString &mount : std::as_const(mounts)) {
        QVERIFY(QDir().mkpath(m_dir->filePath(mount)));
        QVERIFY(mountAt(m_dir->filePath(mount)));
    }
    QVERIFY(writeFile(m_dir->filePath("install/plugins/deep/er/voice.so"), "voice"));
    QVERIFY(writeFile(m_dir->filePath("outside/elsewhere.dat"), "elsewhere"));
    QVERIFY(QFile::link(m_dir->filePath("outside"), m_dir->filePath("install/outside-link")));
    QStringList alsoDirs;
    for (const QString &dir : std::as_const(also))
        alsoDirs << m_dir->filePath(dir);
    QString error;
    QVERIFY2(UpdateDurability::flush(m_dir->filePath("install"), QString(), alsoDirs, error),
             qPrintable(error));
    QCOMPARE(synced(), expected);
}

void tst_UpdateDurability::failureNamesTheFileSystem_data()
{
    QTest::addColumn<QString>("failing");
    QTest::newRow("the installation's") << "install";
    QTest::newRow("one mounted inside") << "install/plugins";
    QTest::newRow("the kept folder's") << "kept";
}

void tst_UpdateDurability::failureNamesTheFileSystem()
{
    QFETCH(QString, failing);
    QVERIFY(mountAt(m_dir->filePath("install/plugins")));
    QVERIFY(mountAt(m_dir->filePath("kept")));
    const QString path = QFileInfo(m_dir->filePath(failing)).canonicalFilePath();
    qputenv("QUORVANTA_SYNC_FAIL", QFile::encodeName(path));
    QString error;
    QVERIFY(!UpdateDurability::flush(m_dir->filePath("install"), QString(), { m_dir->filePath("kept") }, error));
    QVERIFY2(error.startsWith(path + ": "), qPrintable(error));
    QVERIFY2(error.endsWith(qt_error_string(EIO)), qPrintable(error));
}

QTEST_GUILESS_MAIN(tst_UpdateDurability)
#include "tst_update_durability.moc"
