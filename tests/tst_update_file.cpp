// The records the updater acts on: written whole or not at all, never through a link or into
// something planted at the name; read only from a regular file of the user's alone, never waiting
// on a FIFO and never reading more than the limit, however large the file. Runs as root in CI,
// so another owner is made with chown.
#include "update_file.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeRaw(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size()
            && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QStringList entriesOf(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
}

// The most memory this process has used so far, in KiB.
long peakMemory()
{
    rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

class tst_UpdateFile : public QObject
{
    Q_OBJECT

private slots:
    // First, while this process has used little memory: a read that took the whole file would
    // show in its peak.
    void hugeFileNotRead_data();
    void hugeFileNotRead();
    void recordRoundTrip();
    void writeNeverThroughPlanted_data();
    void writeNeverThroughPlanted();
    void writeFails();
    void readRefused_data();
    void readRefused();
    void readStart();
};

void tst_UpdateFile::hugeFileNotRead_data()
{
    QTest::addColumn<bool>("whole");
    QTest::newRow("whole record") << true;
    QTest::newRow("start of a record") << false;
}

void tst_UpdateFile::hugeFileNotRead()
{
    QFETCH(bool, whole);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("record");
    QVERIFY(writeRaw(path, "{}"));
    // 1 GiB without a block on disk.
    QCOMPARE(::truncate(QFile::encodeName(path).constData(), 1LL << 30), 0);

    const long before = peakMemory();
    QByteArray data;
    QString error;
    if (whole) {
        QVERIFY(!UpdateFile::readRecord(path, 65536, data, error));
        QVERIFY(error.contains("larger than 65536"));
        QVERIFY(data.isEmpty());
    } else {
        QVERIFY2(UpdateFile::readRecordStart(path, 65536, data, error), qPrintable(error));
        QCOMPARE(data.size(), 65536);
        QVERIFY(data.startsWith("{}"));
    }
    QVERIFY2(peakMemory() - before < 32 * 1024,
             qPrintable(QStringLiteral("peak grew by %1 KiB").arg(peakMemory() - before)));
}

void tst_UpdateFile::recordRoundTrip()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("Quorvanta-update-key.journal");
    QString error;
    // Whatever the umask, the record is the user's alone.
    const mode_t oldMask = ::umask(0);
    const bool written = UpdateFile::writeRecord(path, "first", error);
    ::umask(oldMask);
    QVERIFY2(written, qPrintable(error));
    QCOMPARE(QFileInfo(path).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QByteArray data;
    QVERIFY2(UpdateFile::readRecord(path, 5, data, error), qPrintable(error));
    QCOMPARE(data, QByteArray("first"));

    // Replaced whole, by a new file: a reader that has the old one open keeps reading it.
    QFile old(path);
    QVERIFY(old.open(QIODevice::ReadOnly));
    QVERIFY2(UpdateFile::writeRecord(path, "second, longer", error), qPrintable(error));
    QCOMPARE(old.readAll(), QByteArray("first"));
    QVERIFY2(UpdateFile::readRecord(path, 65536, data, error), qPrintable(error));
    QCOMPARE(data, QByteArray("second, longer"));
    // An empty record is a record; no temporary file is left beside it.
    QVERIFY2(UpdateFile::writeRecord(path, QByteArray(), error), qPrintable(error));
    QVERIFY2(UpdateFile::readRecord(path, 0, data, error), qPrintable(error));
    QVERIFY(data.isEmpty());
    QCOMPARE(entriesOf(dir.path()), QStringList{ "Quorvanta-update-key.journal" });

    // One byte over the limit is refused.
    QVERIFY2(UpdateFile::writeRecord(path, "123456", error), qPrintable(error));
    QVERIFY(!UpdateFile::readRecord(path, 5, data, error));
    QVERIFY2(UpdateFile::readRecord(path, 6, data, error), qPrintable(error));
}

void tst_UpdateFile::writeNeverThroughPlanted_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("symbolic link to a file") << "link";
    QTest::newRow("dangling symbolic link") << "dangling";
    QTest::newRow("hard link to a file") << "hard link";
    QTest::newRow("FIFO") << "fifo";
}

// Whatever stands at the name is replaced as an entry; what it names keeps every byte.
void tst_UpdateFile::writeNeverThroughPlanted()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString victim = dir.filePath("victim");
    QVERIFY(writeRaw(victim, "the victim's own"));
    const QString path = dir.filePath("record");
    const QByteArray name = QFile::encodeName(path);
    if (kind == "link")
        QVERIFY(QFile::link(victim, path));
    else if (kind == "dangling")
        QVERIFY(QFile::link(dir.filePath("created-through-link"), path));
    else if (kind == "hard link")
        QCOMPARE(::link(QFile::encodeName(victim).constData(), name.constData()), 0);
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);

    QString error;
    QVERIFY2(UpdateFile::writeRecord(path, "record", error), qPrintable(error));
    QCOMPARE(contentOf(victim), QByteArray("the victim's own"));
    QVERIFY(!QFileInfo::exists(dir.filePath("created-through-link")));
    QByteArray data;
    QVERIFY2(UpdateFile::readRecord(path, 100, data, error), qPrintable(error));
    QCOMPARE(data, QByteArray("record"));
}

void tst_UpdateFile::writeFails()
{
    // A directory where the record must go, and a full record file system, stop root too; the
    // old record stays, and no temporary file is left behind.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("record");
    QVERIFY(QDir().mkdir(path));
    QString error;
    QVERIFY(!UpdateFile::writeRecord(path, "record", error));
    QVERIFY(!error.isEmpty());
    QVERIFY(QFileInfo(path).isDir());
    QCOMPARE(entriesOf(dir.path()), QStringList{ "record" });

    // A directory that does not exist.
    QVERIFY(!UpdateFile::writeRecord(dir.filePath("missing/record"), "record", error));
}

void tst_UpdateFile::readRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << "missing";
    QTest::newRow("symbolic link to a record") << "link";
    QTest::newRow("second name of a record") << "hard link";
    QTest::newRow("writable by the group") << "group";
    QTest::newRow("writable by others") << "others";
    QTest::newRow("another user's") << "owner";
    QTest::newRow("FIFO, no writer") << "fifo";
    QTest::newRow("directory") << "directory";
    QTest::newRow("device") << "device";
}

void tst_UpdateFile::readRefused()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString real = dir.filePath("real");
    QVERIFY(writeRaw(real, "record"));
    QByteArray data;
    QString error;
    QVERIFY2(UpdateFile::readRecord(real, 100, data, error), qPrintable(error));

    const QString path = dir.filePath("record");
    const QByteArray name = QFile::encodeName(path);
    if (kind == "link") {
        QVERIFY(QFile::link(real, path));
    } else if (kind == "hard link") {
        QCOMPARE(::link(QFile::encodeName(real).constData(), name.constData()), 0);
    } else if (kind == "group" || kind == "others") {
        QVERIFY(QFile::copy(real, path));
        QCOMPARE(::chmod(name.constData(), kind == "group" ? 0620 : 0602), 0);
    } else if (kind == "owner") {
        if (::geteuid() != 0)
            QSKIP("only root can give a file to another user");
        QVERIFY(QFile::copy(real, path));
        const passwd *nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        QCOMPARE(::chown(name.constData(), nobody->pw_uid, nobody->pw_gid), 0);
    } else if (kind == "fifo") {
        // Opening it for reading would wait for a writer forever.
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    } else if (kind == "directory") {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == "device") {
        // /dev/zero's numbers: endless bytes for a reader that does not look first.
        if (::mknod(name.constData(), S_IFCHR | 0600, makedev(1, 5)) != 0)
            QSKIP("no permission to make a device node");
    }

    data = "untouched";
    error.clear();
    QVERIFY(!UpdateFile::readRecord(path, 100, data, error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(data, QByteArray("untouched"));
    QVERIFY(!UpdateFile::readRecordStart(path, 100, data, error));
    QCOMPARE(data, QByteArray("untouched"));
}

void tst_UpdateFile::readStart()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("record");
    QVERIFY(writeRaw(path, "header\nrest"));
    QByteArray data;
    QString error;
    QVERIFY2(UpdateFile::readRecordStart(path, 7, data, error), qPrintable(error));
    QCOMPARE(data, QByteArray("header\n"));
    QVERIFY2(UpdateFile::readRecordStart(path, 100, data, error), qPrintable(error));
    QCOMPARE(data, QByteArray("header\nrest"));
}

QTEST_GUILESS_MAIN(tst_UpdateFile)
#include "tst_update_file.moc"
