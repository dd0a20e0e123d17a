// The installation backup: where the copy goes, what the walk takes, the copy routine, restore,
// and which states leave the backup directory behind.
#include "update_backup.h"
#include "file_size_limit.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString ErrorSentinel = QStringLiteral("untouched");

QByteArray pattern(qint64 size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char((i * 131 + seed * 7 + i / 4093) & 0xff);
    return data;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeFile(const QString &path, const QByteArray &data, mode_t mode = 0644)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        return false;
    file.close();
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// The mode as the system holds it, not as Qt reports it for the current user.
int modeOf(const QString &path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return int(status.st_mode & 07777);
}

bool makeLink(const QString &target, const QString &link)
{
    QDir().mkpath(QFileInfo(link).absolutePath());
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData())
            == 0;
}

bool makeFifo(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
}

// Every entry below a directory, each with its kind and, for files, its bytes and mode: two
// equal snapshots mean nothing was created, left over, changed or removed.
QMap<QString, QByteArray> snapshot(const QString &dir)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QByteArray state;
        if (info.isSymLink())
            state = "link " + QFile::encodeName(info.symLinkTarget());
        else if (info.isDir())
            state = "dir";
        else if (!info.isFile())
            state = "special";
        else
            state = QByteArray::number(modeOf(path), 8) + ' ' + readFile(path);
        entries.insert(QDir(dir).relativeFilePath(path), state);
    }
    return entries;
}

// Relative paths of the regular files below a directory, sorted.
QStringList filesBelow(const QString &dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(dir).relativeFilePath(it.next()));
    files.sort();
    return files;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

QString backupText(const QString &relativePath)
{
    return QStringLiteral("Не удалось сохранить резервную копию: ") + relativePath;
}

// Root passes every permission check; for the cases that need a refused read the process takes
// on the identity of "nobody" until the scope ends. Outside root this changes nothing.
class UnprivilegedScope
{
public:
    UnprivilegedScope()
    {
        if (::geteuid() != 0) {
            m_ok = true;
            return;
        }
        const passwd *nobody = ::getpwnam("nobody");
        if (!nobody)
            return;
        if (::setegid(nobody->pw_gid) != 0)
            return;
        m_groupChanged = true;
        if (::seteuid(nobody->pw_uid) != 0)
            return;
        m_userChanged = true;
        m_ok = true;
    }
    ~UnprivilegedScope()
    {
        if (m_userChanged)
            (void)::seteuid(0);
        if (m_groupChanged)
            (void)::setegid(0);
    }
    UnprivilegedScope(const UnprivilegedScope &) = delete;
    UnprivilegedScope &operator=(const UnprivilegedScope &) = delete;

    bool isOk() const { return m_ok; }

private:
    bool m_ok = false;
    bool m_groupChanged = false;
    bool m_userChanged = false;
};

} // namespace

class tst_UpdateBackup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void parentChoice_data();
    void parentChoice();
    void walk();
    void refusedEntries_data();
    void refusedEntries();
    void unreadableSource();
    void copyFile_data();
    void copyFile();
    void copyFileFailureKeepsTarget_data();
    void copyFileFailureKeepsTarget();
    void restoreAfterUpdate();
    void restoreStopsAtFirstFailure();
    void lifecycle_data();
    void lifecycle();

private:
    QString path(const QString &relative) const { return m_dir->filePath(relative); }
    QString tempPath() const { return path(QStringLiteral("tmp")); }
    QStringList backupsInTemp() const
    {
        return QDir(tempPath()).entryList({ QStringLiteral("Quorvanta-update-backup-*") },
                                          QDir::AllEntries | QDir::Hidden);
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_oldTmpDir;
};

void tst_UpdateBackup::initTestCase()
{
    m_oldTmpDir = qgetenv("TMPDIR");
}

void tst_UpdateBackup::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Backups go to the system temporary directory; each test gets its own.
    QVERIFY(QDir().mkpath(tempPath()));
    qputenv("TMPDIR", QFile::encodeName(tempPath()));
    QCOMPARE(QDir::tempPath(), tempPath());
}

void tst_UpdateBackup::cleanup()
{
    qputenv("TMPDIR", m_oldTmpDir);
    m_dir.reset();
}

void tst_UpdateBackup::parentChoice_data()
{
    // Paths are relative to the fixture tree unless absolute; an empty parent means refusal.
    QTest::addColumn<QString>("installDir");
    QTest::addColumn<QString>("tempDir");
    QTest::addColumn<QString>("expectedParent");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("temp outside") << "app" << "tmp" << "tmp" << true;
    QTest::newRow("temp inside") << "app" << "app/tmp" << "." << true;
    QTest::newRow("temp deep inside") << "app" << "app/tmp/deeper" << "." << true;
    QTest::newRow("temp is the installation") << "app" << "app" << "." << true;
    // "APP" is a directory of its own on this file system, yet counts as the installation.
    QTest::newRow("temp in other letter case") << "app" << "APP/Temp" << "." << true;
    QTest::newRow("installation in other letter case") << "APP" << "app/tmp" << "." << true;
    QTest::newRow("sibling with the same beginning")
            << "app" << "appdata/Local/Temp" << "appdata/Local/Temp" << true;
    // Followed through the link, the temporary directory lies in the installation.
    QTest::newRow("temp linked into the installation") << "app" << "links/tmp" << "." << true;
    QTest::newRow("installation through a link") << "links/app" << "app/tmp" << "." << true;
    QTest::newRow("missing installation") << "missing" << "tmp" << "tmp" << true;
    // Nothing can be created below /proc, so a faulty check fails here instead of walking "/".
    QTest::newRow("installation at the root") << "/" << "/proc" << "" << false;
}

void tst_UpdateBackup::parentChoice()
{
    QFETCH(QString, installDir);
    QFETCH(QString, tempDir);
    QFETCH(QString, expectedParent);
    QFETCH(bool, accepted);

    const QString tree = path(QStringLiteral("tree"));
    const auto inTree = [&](const QString &relative) {
        return relative.startsWith(QLatin1Char('/')) ? relative : tree + QLatin1Char('/') + relative;
    };
    QVERIFY(writeFile(tree + "/app/client", "client"));
    QVERIFY(QDir().mkpath(tree + "/app/tmp/deeper"));
    QVERIFY(writeFile(tree + "/APP/CLIENT", "other client"));
    QVERIFY(QDir().mkpath(tree + "/APP/Temp"));
    QVERIFY(QDir().mkpath(tree + "/appdata/Local/Temp"));
    QVERIFY(QDir().mkpath(tree + "/tmp"));
    QVERIFY(makeLink(QStringLiteral("../app/tmp"), tree + "/links/tmp"));
    QVERIFY(makeLink(QStringLiteral("../app"), tree + "/links/app"));
    QVERIFY(!QFileInfo(tree + "/APP").canonicalFilePath().endsWith(QLatin1String("/app")));

    qputenv("TMPDIR", QFile::encodeName(inTree(tempDir)));
    UpdateBackup backup;
    QString error = ErrorSentinel;
    const bool created = backup.create(inTree(installDir), error);
    QCOMPARE(backup.m_installDir, inTree(installDir));

    if (!accepted) {
        QVERIFY(!created);
        QCOMPARE(error, QStringLiteral("Не удалось выбрать каталог резервной копии вне установки."));
        QVERIFY(!backup.m_backupDir);
        QVERIFY(!backup.m_restorable);
        return;
    }

    QVERIFY2(created, qPrintable(error));
    QCOMPARE(error, ErrorSentinel);
    QVERIFY(backup.m_backupDir && backup.m_backupDir->isValid());
    const QFileInfo backupDir(backup.m_backupDir->path());
    QVERIFY(backupDir.isDir());
    QCOMPARE(QFileInfo(backupDir.absolutePath()).canonicalFilePath(),
             QFileInfo(inTree(expectedParent)).canonicalFilePath());
    QVERIFY2(QRegularExpression(QStringLiteral("^Quorvanta-update-backup-[^/]{6}$"))
                     .match(backupDir.fileName())
                     .hasMatch(),
             qPrintable(backupDir.fileName()));
    const QString installation = QFileInfo(inTree(installDir)).canonicalFilePath().toCaseFolded();
    if (!installation.isEmpty())
        QVERIFY(!backupDir.canonicalFilePath().toCaseFolded().startsWith(installation + '/'));
    QCOMPARE(sorted(backup.m_files), filesBelow(inTree(installDir)));
    QCOMPARE(filesBelow(backupDir.filePath()), filesBelow(inTree(installDir)));
    QVERIFY(backup.m_restorable);
}

void tst_UpdateBackup::walk()
{
    const QString install = path(QStringLiteral("install"));
    const QStringList copied = {
        QStringLiteral("client"),
        QStringLiteral("log.txt"),
        QStringLiteral("logs/old.txt"),
        QStringLiteral("plugins/log/trace.txt"),
        QStringLiteral("plugins/Downloads/cache.bin"),
        QStringLiteral("plugins/quorvanta-web-cache/index"),
        QStringLiteral(".hidden"),
        QStringLiteral(".config/settings.ini"),
        QStringLiteral("empty.dat"),
        QStringLiteral("readonly.txt"),
        QStringLiteral("Документы/файл с пробелом.txt"),
        QStringLiteral("name with blanks.txt"),
        QStringLiteral("a/b/c/d/e/deep.bin"),
    };
    const QStringList excluded = {
        QStringLiteral("log"),
        QStringLiteral("LOG/today.txt"),
        QStringLiteral("Downloads/update.7z"),
        QStringLiteral("downloads/partial.part"),
        QStringLiteral("Quorvanta-Web-Cache/index"),
        QStringLiteral("quorvanta-web-cache/sub/entry"),
    };
    int seed = 0;
    for (const QString &file : copied + excluded) {
        QVERIFY2(writeFile(install + '/' + file, pattern(100 + seed * 37, seed)), qPrintable(file));
        ++seed;
    }
    // More than two chunks, so that the chunks are joined in order.
    QVERIFY(writeFile(install + "/client", pattern(2 * 0x100000 + 0x80003, 99), 0755));
    QVERIFY(writeFile(install + "/empty.dat", QByteArray()));
    QVERIFY(writeFile(install + "/.config/settings.ini", "secret=1\n", 0600));
    QVERIFY(writeFile(install + "/readonly.txt", "read only\n", 0444));
    // A file of another owner: Qt's "User" flags then tell root's access, not the file's mode.
    if (::geteuid() == 0)
        QCOMPARE(::chown(QFile::encodeName(install + "/readonly.txt").constData(), 65534, 65534), 0);
    // Inside the excluded entries none of these may fail the walk or block it.
    QVERIFY(makeLink(QStringLiteral("../client"), install + "/Downloads/link-to-client"));
    QVERIFY(makeLink(QStringLiteral("missing"), install + "/LOG/dangling"));
    QVERIFY(makeFifo(install + "/Quorvanta-Web-Cache/control.fifo"));
    QVERIFY(makeLink(QStringLiteral("../plugins"), install + "/Downloads/link-to-plugins"));
    // A directory without files is not recreated.
    QVERIFY(QDir().mkpath(install + "/emptydir/nested"));

    UpdateBackup backup;
    QString error = ErrorSentinel;
    QVERIFY2(backup.create(install, error), qPrintable(error));
    QCOMPARE(error, ErrorSentinel);
    QVERIFY(backup.m_restorable);
    QCOMPARE(sorted(backup.m_files), sorted(copied));

    const QString backupDir = backup.m_backupDir->path();
    QCOMPARE(filesBelow(backupDir), sorted(copied));
    for (const QString &file : copied) {
        QVERIFY2(readFile(backupDir + '/' + file) == readFile(install + '/' + file), qPrintable(file));
        QCOMPARE(modeOf(backupDir + '/' + file), modeOf(install + '/' + file));
    }
    QCOMPARE(modeOf(backupDir + "/client"), 0755);
    QCOMPARE(modeOf(backupDir + "/readonly.txt"), 0444);
    QCOMPARE(QFileInfo(backupDir + "/empty.dat").size(), 0);
    QVERIFY(!QFileInfo::exists(backupDir + "/emptydir"));
}

void tst_UpdateBackup::refusedEntries_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("kind");

    QTest::newRow("link to a file at the top") << "client-link" << "link";
    QTest::newRow("dangling link deep down") << "plugins/x/dangling" << "dangling";
    QTest::newRow("link to a file outside") << "data/outside.txt" << "outside";
    // Not followed; left out, it would be missing after a restore.
    QTest::newRow("link to a directory") << "plugins-link" << "directory-link";
    // Opening a FIFO for reading would wait for a writer for good.
    QTest::newRow("FIFO") << "run/control.fifo" << "fifo";
}

void tst_UpdateBackup::refusedEntries()
{
    QFETCH(QString, entry);
    QFETCH(QString, kind);

    const QString install = path(QStringLiteral("install"));
    QVERIFY(writeFile(install + "/client", "client", 0755));
    QVERIFY(writeFile(install + "/plugins/x/lib.so", "lib"));
    QVERIFY(writeFile(install + "/data/inside.txt", "inside"));
    QVERIFY(writeFile(path("outside.txt"), "outside"));
    const QString entryPath = install + '/' + entry;
    if (kind == "link")
        QVERIFY(makeLink(QStringLiteral("client"), entryPath));
    else if (kind == "dangling")
        QVERIFY(makeLink(QStringLiteral("missing"), entryPath));
    else if (kind == "outside")
        QVERIFY(makeLink(path("outside.txt"), entryPath));
    else if (kind == "directory-link")
        QVERIFY(makeLink(QStringLiteral("plugins"), entryPath));
    else
        QVERIFY(makeFifo(entryPath));

    UpdateBackup backup;
    QString error = ErrorSentinel;
    QVERIFY(!backup.create(install, error));
    QCOMPARE(error, backupText(entry));
    QVERIFY(!backup.m_restorable);
    QVERIFY(!backup.m_files.contains(entry));
    QCOMPARE(filesBelow(backup.m_backupDir->path()), sorted(backup.m_files));

    QVERIFY(writeFile(install + "/client", "changed by the update", 0755));
    const auto before = snapshot(install);
    error = ErrorSentinel;
    QVERIFY(backup.restore(error));
    QCOMPARE(error, ErrorSentinel);
    QCOMPARE(snapshot(install), before);
}

void tst_UpdateBackup::unreadableSource()
{
    const QString install = path(QStringLiteral("install"));
    QVERIFY(writeFile(install + "/a.txt", "a"));
    QVERIFY(writeFile(install + "/b/c.txt", "c"));
    QVERIFY(writeFile(install + "/deep/secret/secret.bin", "secret", 0000));
    // The unprivileged user must reach the installation, whatever the umask, and write the backup.
    QDirIterator dirs(install, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (dirs.hasNext())
        QCOMPARE(::chmod(QFile::encodeName(dirs.next()).constData(), 0755), 0);
    for (const QString &dir : { m_dir->path(), install })
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
    QCOMPARE(::chmod(QFile::encodeName(tempPath()).constData(), 0777), 0);

    UpdateBackup backup;
    QString error = ErrorSentinel;
    bool created = true;
    {
        UnprivilegedScope scope;
        QVERIFY(scope.isOk());
        created = backup.create(install, error);
    }
    QVERIFY(!created);
    QCOMPARE(error, backupText(QStringLiteral("deep/secret/secret.bin")));
    QVERIFY(!backup.m_restorable);
    QVERIFY(backup.m_backupDir && backup.m_backupDir->isValid());
    QCOMPARE(filesBelow(backup.m_backupDir->path()), sorted(backup.m_files));
    // The source is opened before its directory is made.
    QVERIFY(!QFileInfo::exists(backup.m_backupDir->filePath(QStringLiteral("deep/secret"))));

    // The update's changes stay: an incomplete copy is never put back.
    QVERIFY(writeFile(install + "/a.txt", "changed"));
    QVERIFY(QFile::remove(install + "/b/c.txt"));
    const auto before = snapshot(install);
    error = ErrorSentinel;
    QVERIFY(backup.restore(error));
    QCOMPARE(error, ErrorSentinel);
    QCOMPARE(snapshot(install), before);
}

void tst_UpdateBackup::copyFile_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("mode");
    QTest::addColumn<qint64>("existingSize");
    QTest::addColumn<int>("existingMode");

    QTest::newRow("empty into new directories") << qint64(0) << 0644 << qint64(-1) << 0;
    QTest::newRow("one byte") << qint64(1) << 0644 << qint64(-1) << 0;
    QTest::newRow("one byte short of a chunk") << qint64(0xfffff) << 0644 << qint64(-1) << 0;
    QTest::newRow("exactly one chunk") << qint64(0x100000) << 0644 << qint64(-1) << 0;
    QTest::newRow("one byte past a chunk") << qint64(0x100001) << 0644 << qint64(-1) << 0;
    QTest::newRow("several chunks, executable") << qint64(3 * 0x100000 + 17) << 0755 << qint64(-1) << 0;
    QTest::newRow("read-only source") << qint64(100) << 0444 << qint64(-1) << 0;
    QTest::newRow("over a longer file") << qint64(10) << 0644 << qint64(5000) << 0644;
    QTest::newRow("over an empty file") << qint64(0x100000 + 5) << 0644 << qint64(0) << 0644;
    QTest::newRow("narrower mode over a wider one") << qint64(100) << 0600 << qint64(200) << 0666;
    QTest::newRow("mode taken back") << qint64(100) << 0755 << qint64(100) << 0600;
}

void tst_UpdateBackup::copyFile()
{
    QFETCH(qint64, size);
    QFETCH(int, mode);
    QFETCH(qint64, existingSize);
    QFETCH(int, existingMode);

    const QString source = path(QStringLiteral("source/file.bin"));
    const QString target = path(QStringLiteral("target/new/deeper/file.bin"));
    QVERIFY(writeFile(source, pattern(size, 1), mode_t(mode)));
    if (existingSize >= 0)
        QVERIFY(writeFile(target, pattern(existingSize, 2), mode_t(existingMode)));

    QVERIFY(UpdateBackup::copyFile(source, target));
    QVERIFY(readFile(target) == pattern(size, 1));
    QCOMPARE(modeOf(target), mode);
    QCOMPARE(readFile(source), pattern(size, 1));
    // Nothing but the target: the save file's temporary file is gone.
    QCOMPARE(filesBelow(path("target")), QStringList{ QStringLiteral("new/deeper/file.bin") });
}

void tst_UpdateBackup::copyFileFailureKeepsTarget_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("missing source") << "missing source";
    QTest::newRow("directory as source") << "directory source";
    QTest::newRow("directory at the target") << "directory target";
    QTest::newRow("file where the target's directory goes") << "file as directory";
    // The size limit stops writes for root too: once in a direct chunk write, once in the final
    // flush of data that sat in the file's buffer.
    QTest::newRow("write of a chunk cut short") << "large write limit";
    QTest::newRow("final flush cut short") << "small write limit";
}

void tst_UpdateBackup::copyFileFailureKeepsTarget()
{
    QFETCH(QString, kind);

    QString source = path(QStringLiteral("source/file.bin"));
    QString target = path(QStringLiteral("target/file.bin"));
    QVERIFY(writeFile(source, pattern(kind == "large write limit" ? 3 * 0x100000 : 10000, 1)));
    QVERIFY(writeFile(target, "old content", 0600));
    rlim_t limit = 0;
    if (kind == "missing source") {
        source = path(QStringLiteral("source/missing.bin"));
        target = path(QStringLiteral("target/made/below/file.bin"));
    } else if (kind == "directory source") {
        source = path(QStringLiteral("source"));
        target = path(QStringLiteral("target/made/below/file.bin"));
    } else if (kind == "directory target") {
        target = path(QStringLiteral("target/dir"));
        QVERIFY(writeFile(target + "/keep", "keep"));
    } else if (kind == "file as directory") {
        target = path(QStringLiteral("target/file.bin/inner.bin"));
    } else if (kind == "large write limit") {
        limit = 0x100000 + 0x80000;
    } else {
        limit = 4096;
    }

    const auto before = snapshot(m_dir->path());
    bool copied = true;
    if (limit) {
        FileSizeLimit sizeLimit(limit);
        QVERIFY(sizeLimit.isOk());
        copied = UpdateBackup::copyFile(source, target);
    } else {
        copied = UpdateBackup::copyFile(source, target);
    }
    QVERIFY(!copied);
    QCOMPARE(snapshot(m_dir->path()), before);
}

void tst_UpdateBackup::restoreAfterUpdate()
{
    const QString install = path(QStringLiteral("install"));
    QVERIFY(writeFile(install + "/client", pattern(0x100000 + 300, 1), 0755));
    QVERIFY(writeFile(install + "/lib/libcore.so", pattern(5000, 2), 0755));
    QVERIFY(writeFile(install + "/plugins/old/libold.so", pattern(700, 3)));
    QVERIFY(writeFile(install + "/plugins/old/nested/data.bin", pattern(70, 4)));
    QVERIFY(writeFile(install + "/share/doc/readme.txt", "readme\n", 0444));
    QVERIFY(writeFile(install + "/config.ini", "a=1\n", 0600));
    QVERIFY(writeFile(install + "/Документы/файл с пробелом.txt", "текст"));
    QVERIFY(writeFile(install + "/empty", QByteArray()));
    QVERIFY(writeFile(install + "/log/today.txt", "before"));
    auto original = snapshot(install);
    original.remove(QStringLiteral("log"));
    original.remove(QStringLiteral("log/today.txt"));

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install, error), qPrintable(error));

    // The update changes, truncates, deletes (with their directories) and adds files.
    QVERIFY(writeFile(install + "/client", pattern(0x200000, 9), 0644));
    QVERIFY(writeFile(install + "/lib/libcore.so", QByteArray(), 0755));
    QVERIFY(QDir(install + "/plugins/old").removeRecursively());
    QVERIFY(QFile::remove(install + "/share/doc/readme.txt"));
    QVERIFY(QDir(install + "/share").removeRecursively());
    QVERIFY(writeFile(install + "/config.ini", "a=2\nb=3\n", 0644));
    QVERIFY(writeFile(install + "/Документы/файл с пробелом.txt", "новый текст"));
    QVERIFY(writeFile(install + "/empty", "no longer empty"));
    QVERIFY(writeFile(install + "/plugins/new/libnew.so", "new"));
    QVERIFY(writeFile(install + "/added.txt", "added"));
    QVERIFY(writeFile(install + "/log/today.txt", "after"));

    error = ErrorSentinel;
    QVERIFY2(backup->restore(error), qPrintable(error));
    QCOMPARE(error, ErrorSentinel);
    QVERIFY(!backup->m_restorable);

    auto restored = snapshot(install);
    QCOMPARE(restored.take(QStringLiteral("plugins/new")), QByteArray("dir"));
    QCOMPARE(restored.take(QStringLiteral("plugins/new/libnew.so")), QByteArray("644 new"));
    QCOMPARE(restored.take(QStringLiteral("added.txt")), QByteArray("644 added"));
    QCOMPARE(restored.take(QStringLiteral("log")), QByteArray("dir"));
    QCOMPARE(restored.take(QStringLiteral("log/today.txt")), QByteArray("644 after"));
    QCOMPARE(restored, original);

    // The copy stays until the record goes.
    const QString backupDir = backup->m_backupDir->path();
    QCOMPARE(filesBelow(backupDir), sorted(backup->m_files));
    backup.reset();
    QVERIFY(!QFileInfo::exists(backupDir));
}

void tst_UpdateBackup::restoreStopsAtFirstFailure()
{
    // Every name holds "%2", so a text built with chained arg() calls comes out wrong.
    const QString install = path(QStringLiteral("install"));
    const QStringList files = {
        QStringLiteral("a %2.txt"),     QStringLiteral("b/c %2.txt"),
        QStringLiteral("b/d %2.txt"),   QStringLiteral("e %2/f.txt"),
        QStringLiteral("g %2/h %2.txt"), QStringLiteral("i %2.bin"),
        QStringLiteral("j %2/k/l %2.txt"),
    };
    for (int i = 0; i < files.size(); ++i)
        QVERIFY(writeFile(install + '/' + files.at(i), pattern(200 + i, i)));

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install, error), qPrintable(error));
    QCOMPARE(sorted(backup->m_files), sorted(files));
    const QStringList order = backup->m_files;
    const int blocked = int(order.size() / 2);

    for (const QString &file : files)
        QVERIFY(writeFile(install + '/' + file, "changed"));
    // A directory stands where the blocked file must be written back, which stops root too.
    const QString blocker = install + '/' + order.at(blocked);
    QVERIFY(QFile::remove(blocker));
    QVERIFY(writeFile(blocker + "/held", "held"));

    error = ErrorSentinel;
    QVERIFY(!backup->restore(error));
    const QString backupDir = backup->m_backupDir->path();
    QCOMPARE(error, QStringLiteral("Не удалось восстановить ") + order.at(blocked)
                     + QStringLiteral(". Резервная копия сохранена: ") + backupDir);
    QVERIFY(backup->m_restorable);
    for (int i = 0; i < order.size(); ++i) {
        const QString file = install + '/' + order.at(i);
        if (i < blocked)
            QVERIFY2(readFile(file) == readFile(backupDir + '/' + order.at(i)), qPrintable(file));
        else if (i > blocked)
            QVERIFY2(readFile(file) == "changed", qPrintable(file));
    }
    QCOMPARE(readFile(blocker + "/held"), QByteArray("held"));

    // The preserved copy outlives the record, complete.
    backup.reset();
    QVERIFY(QFileInfo(backupDir).isDir());
    QCOMPARE(filesBelow(backupDir), sorted(files));
    for (int i = 0; i < files.size(); ++i)
        QVERIFY(readFile(backupDir + '/' + files.at(i)) == pattern(200 + i, i));
}

void tst_UpdateBackup::lifecycle_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("createError");
    QTest::addColumn<bool>("restorable");
    QTest::addColumn<bool>("kept");

    const QString saveFailed = backupText(QStringLiteral("run/control.fifo"));
    QTest::newRow("empty") << "empty" << "" << false << false;
    QTest::newRow("no parent")
            << "no parent"
            << QStringLiteral("Не удалось выбрать каталог резервной копии вне установки.") << false
            << false;
    QTest::newRow("invalid") << "invalid"
                             << QStringLiteral("Не удалось создать каталог резервной копии.")
                             << false << false;
    QTest::newRow("incomplete") << "incomplete" << saveFailed << false << false;
    QTest::newRow("complete") << "complete" << "" << true << false;
    QTest::newRow("installation without files") << "no files" << "" << false << false;
    QTest::newRow("restored") << "restored" << "" << false << false;
    QTest::newRow("preserved") << "preserved" << "" << true << true;
}

void tst_UpdateBackup::lifecycle()
{
    QFETCH(QString, state);
    QFETCH(QString, createError);
    QFETCH(bool, restorable);
    QFETCH(bool, kept);

    QString install = path(QStringLiteral("install"));
    if (state == "no files") {
        QVERIFY(QDir().mkpath(install + "/empty/nested"));
    } else {
        QVERIFY(writeFile(install + "/client", "client", 0755));
        QVERIFY(writeFile(install + "/lib/lib.so", "lib"));
    }
    if (state == "incomplete")
        QVERIFY(makeFifo(install + "/run/control.fifo"));
    if (state == "no parent") {
        install = QStringLiteral("/");
        qputenv("TMPDIR", "/proc");
    }
    if (state == "invalid") {
        // A plain file as the temporary directory: nothing can be created below it.
        QVERIFY(writeFile(path("temp-file"), "file"));
        qputenv("TMPDIR", QFile::encodeName(path("temp-file")));
    }

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    if (state != "empty") {
        const bool created = backup->create(install, error);
        QCOMPARE(created, createError.isEmpty());
        QCOMPARE(error, createError.isEmpty() ? ErrorSentinel : createError);
    }
    if (state == "no files")
        QVERIFY(backup->m_files.isEmpty());

    bool restored = true;
    if (state == "preserved") {
        QVERIFY(QFile::remove(install + "/lib/lib.so"));
        QVERIFY(QDir().mkpath(install + "/lib/lib.so"));
    }
    if (state != "complete") {
        error = ErrorSentinel;
        restored = backup->restore(error);
        QCOMPARE(restored, state != "preserved");
        if (restored)
            QCOMPARE(error, ErrorSentinel);
    }
    QCOMPARE(backup->m_restorable, restorable);

    QString backupDir;
    if (state == "empty" || state == "no parent") {
        QVERIFY(!backup->m_backupDir);
    } else if (state == "invalid") {
        QVERIFY(backup->m_backupDir && !backup->m_backupDir->isValid());
        QCOMPARE(QFileInfo(path("temp-file")).isFile(), true);
    } else {
        backupDir = backup->m_backupDir->path();
        QVERIFY(QFileInfo(backupDir).isDir());
        QCOMPARE(filesBelow(backupDir), sorted(backup->m_files));
    }

    qputenv("TMPDIR", QFile::encodeName(tempPath()));
    backup.reset();
    if (!backupDir.isEmpty())
        QCOMPARE(QFileInfo::exists(backupDir), kept);
    QCOMPARE(backupsInTemp().size(), kept ? 1 : 0);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(),
             state == "invalid" ? 3 : 2);
}

QTEST_GUILESS_MAIN(tst_UpdateBackup)
#include "tst_update_backup.moc"
