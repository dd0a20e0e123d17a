// The sweep of what dead updaters left, and what older updaters left in the temporary directory:
// the user's own stale leftovers go, everything of another user's stays untouched and is logged,
// and no planted manifest, however long, is read beyond its head or can make the sweep wait.
// Runs as root in CI, so another user's entries are made with chown.
#include "update_identity.h"
#include "update_leftovers.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray Header = QByteArrayLiteral("Quorvanta-update-backup 2");

long peakMemory()
{
    rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

qint64 deadProcessId()
{
    QProcess process;
    process.start(QStringLiteral("true"), {});
    if (!process.waitForStarted())
        return 0;
    const qint64 id = process.processId();
    process.waitForFinished();
    return id;
}

// A lock whose owner has died, as QLockFile itself writes one, with a dead process's ID.
bool plantStaleLock(const QString &path)
{
    QByteArray content;
    {
        QLockFile lock(path);
        if (!lock.tryLock(0))
            return false;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        content = file.readAll();
    }
    const qsizetype end = content.indexOf('\n');
    const qint64 dead = deadProcessId();
    if (end < 0 || dead == 0)
        return false;
    content = QByteArray::number(dead) + content.mid(end);
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// A backup directory with files, a stale lock beside it and, unless lines is negative, a manifest
// for root with that many entry lines, written in chunks so that this process stays small.
bool plantBackup(const QString &dir, const QString &root, qint64 lines)
{
    if (!QDir().mkpath(dir + "/files/data") || !plantStaleLock(dir + ".lock"))
        return false;
    if (lines < 0)
        return true;
    QFile manifest(dir + "/manifest");
    if (!manifest.open(QIODevice::WriteOnly))
        return false;
    const QByteArray rootLine = "root " + root.toUtf8().toPercentEncoding("/");
    const QByteArray line = QByteArrayLiteral("f 644 0 0 0 0 0 0 0 0 data/file\n");
    // The counting first line as the backup writes it: lines, then the longest.
    const QByteArray first = Header + ' ' + QByteArray::number(lines + 2) + ' '
            + QByteArray::number(qMax(rootLine.size(), line.size() - 1)) + '\n';
    bool ok = manifest.write(first + rootLine + "\ntime 0\n") > 0;
    QByteArray chunk;
    for (int i = 0; i < 32768; ++i)
        chunk += line;
    for (qint64 written = 0; ok && written < lines; written += 32768)
        ok = manifest.write(lines - written >= 32768 ? chunk : chunk.left((lines - written) * line.size())) > 0;
    return ok && manifest.write("end " + QByteArray::number(lines + 2) + '\n') > 0;
}

bool giveToNobody(const QString &path)
{
    const passwd *nobody = ::getpwnam("nobody");
    if (!nobody)
        return false;
    bool ok = ::lchown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) == 0;
    QDirIterator it(path, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        ok = ::lchown(QFile::encodeName(it.next()).constData(), nobody->pw_uid, nobody->pw_gid) == 0 && ok;
    return ok;
}

QStringList entriesOf(const QString &dir)
{
    QStringList entries = QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::Hidden
                                              | QDir::NoDotAndDotDot);
    entries.sort();
    return entries;
}

QString cacheName(const char *suffix)
{
    return QCoreApplication::applicationName() + QLatin1Char('-') + QLatin1String(suffix);
}

} // namespace

class tst_UpdateLeftovers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Each its own CTest entry, so that a read of the whole manifest shows in the process's peak.
    void foreignBackupLeftAlone_data();
    void foreignBackupLeftAlone();
    void ownManifestReadByHead();
    void ownLeftoversRemoved();
    void refusalsCounted();
    void abandonedByAge_data();
    void abandonedByAge();
    void legacyJournal_data();
    void legacyJournal();
    void legacyLock_data();
    void legacyLock();
};

void tst_UpdateLeftovers::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("Quorvanta Updater"));
}

void tst_UpdateLeftovers::foreignBackupLeftAlone_data()
{
    QTest::addColumn<QString>("manifest");
    QTest::newRow("3 million lines naming this installation") << "huge";
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("a link to the user's own file") << "link";
}

// Another user's fake backup in a shared directory, with a stale lock: a directory the user does
// not own is never looked into, and never removed.
void tst_UpdateLeftovers::foreignBackupLeftAlone()
{
    QFETCH(QString, manifest);
    if (::geteuid() != 0)
        QSKIP("only root can give the fake backup to another user");
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString install = root.filePath("Quorvanta");
    QVERIFY(QDir().mkpath(install));
    const QString shared = root.filePath("tmp");
    QVERIFY(QDir().mkpath(shared));
    const QString fake = shared + "/Quorvanta-update-backup-AbC123";
    QVERIFY(plantBackup(fake, install, manifest == "huge" ? 3000000 : -1));
    if (manifest == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(fake + "/manifest").constData(), 0644), 0);
    else if (manifest == "link")
        QVERIFY(QFile::link(root.filePath("own"), fake + "/manifest"));
    QVERIFY(giveToNobody(fake));
    QVERIFY(giveToNobody(fake + ".lock"));
    const QStringList before = entriesOf(shared);

    const long peak = peakMemory();
    QStringList removed;
    QStringList log;
    UpdateLeftovers::sweep(shared, install, QString(), removed, log);
    QVERIFY2(peakMemory() - peak < 32 * 1024,
             qPrintable(QStringLiteral("peak grew by %1 KiB").arg(peakMemory() - peak)));
    QCOMPARE(removed, QStringList());
    QCOMPARE(log, QStringList{ "Left alone, not this user's own: " + fake });
    QCOMPARE(entriesOf(shared), before);
    QVERIFY(QFileInfo::exists(fake + "/files/data"));
}

// The user's own complete backup of another installation, with a manifest of millions of lines:
// its head tells whose it is, and the rest is never read.
void tst_UpdateLeftovers::ownManifestReadByHead()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString install = root.filePath("Quorvanta");
    const QString other = root.filePath("quorvanta");
    QVERIFY(QDir().mkpath(install));
    QVERIFY(QDir().mkpath(other));
    const QString own = root.filePath("state");
    QVERIFY(QDir().mkpath(own));
    const QString backup = own + "/Quorvanta-update-backup-XyZ789";
    QVERIFY(plantBackup(backup, other, 3000000));
    QCOMPARE(::chmod(QFile::encodeName(backup).constData(), 0700), 0);

    const long peak = peakMemory();
    QStringList removed;
    QStringList log;
    UpdateLeftovers::sweep(own, install, QString(), removed, log);
    QVERIFY2(peakMemory() - peak < 32 * 1024,
             qPrintable(QStringLiteral("peak grew by %1 KiB").arg(peakMemory() - peak)));
    QCOMPARE(removed, QStringList());
    QCOMPARE(log, QStringList());
    QVERIFY(QFileInfo::exists(backup + "/manifest"));

    // The other installation's own updater removes it.
    UpdateLeftovers::sweep(own, other, QString(), removed, log);
    QCOMPARE(removed, QStringList{ "Quorvanta-update-backup-XyZ789" });
    QCOMPARE(entriesOf(own), QStringList());
}

void tst_UpdateLeftovers::ownLeftoversRemoved()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString install = root.filePath("Quorvanta");
    QVERIFY(QDir().mkpath(install));
    QVERIFY(QFile::link(install, root.filePath("link")));
    QVERIFY(QDir().mkpath(root.filePath("quorvanta")));
    const QString own = root.filePath("state");
    QVERIFY(QDir().mkpath(own));

    // Removed: a dead cache, an incomplete backup, a complete backup of this installation (its
    // manifest names it through a link), a lock whose directory is gone.
    QVERIFY(QDir().mkpath(own + '/' + cacheName("aaaaaa") + "/cache"));
    QVERIFY(plantStaleLock(own + '/' + cacheName("aaaaaa") + ".lock"));
    QVERIFY(plantBackup(own + "/Quorvanta-update-backup-incomp", install, -1));
    QVERIFY(plantBackup(own + "/Quorvanta-update-backup-thisin", root.filePath("link"), 3));
    QVERIFY(plantStaleLock(own + "/Quorvanta-update-backup-gone00.lock"));
    // Kept: the journal's backup, the complete backup of the installation in other letter case,
    // a backup without a lock, one whose updater runs (this process holds its lock).
    QVERIFY(plantBackup(own + "/Quorvanta-update-backup-kept00", install, 3));
    QVERIFY(plantBackup(own + "/Quorvanta-update-backup-folded", root.filePath("quorvanta"), 3));
    QVERIFY(QDir().mkpath(own + "/Quorvanta-update-backup-nolock"));
    QVERIFY(QDir().mkpath(own + "/Quorvanta-update-backup-live00"));
    QLockFile live(own + "/Quorvanta-update-backup-live00.lock");
    QVERIFY(live.tryLock(0));
    // This installation's journal stays, its half-written replacement goes; another
    // installation's replacement is its own updater's.
    QString error;
    const QString journal = "Quorvanta-update-" + UpdateIdentity::key(install, error) + ".journal";
    const QString otherJournal = "Quorvanta-update-" + UpdateIdentity::key(root.filePath("quorvanta"), error) + ".journal";
    for (const QString &name : { journal, journal + ".k3x9", otherJournal + ".k3x9" }) {
        QFile file(own + '/' + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    QStringList removed;
    QStringList log;
    UpdateLeftovers::sweep(own, install, own + "/Quorvanta-update-backup-kept00", removed, log);
    removed.sort();
    QStringList expectedRemoved{ "Quorvanta Updater-aaaaaa", "Quorvanta-update-backup-gone00",
                                 "Quorvanta-update-backup-incomp", "Quorvanta-update-backup-thisin",
                                 journal + ".k3x9" };
    expectedRemoved.sort();
    QCOMPARE(removed, expectedRemoved);
    QCOMPARE(log, QStringList());
    QStringList expectedLeft{ "Quorvanta-update-backup-folded", "Quorvanta-update-backup-folded.lock",
                              "Quorvanta-update-backup-kept00", "Quorvanta-update-backup-kept00.lock",
                              "Quorvanta-update-backup-live00", "Quorvanta-update-backup-live00.lock",
                              "Quorvanta-update-backup-nolock", journal, otherJournal + ".k3x9" };
    expectedLeft.sort();
    QCOMPARE(entriesOf(own), expectedLeft);
}

// Planted entries may be many: the log names the first few and counts the rest.
void tst_UpdateLeftovers::refusalsCounted()
{
    if (::geteuid() != 0)
        QSKIP("only root can give the entries to another user");
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString install = root.filePath("Quorvanta");
    QVERIFY(QDir().mkpath(install));
    for (int i = 0; i < 12; ++i) {
        const QString dir = root.filePath(cacheName(qPrintable(QStringLiteral("plnt%1").arg(i, 2, 10, QLatin1Char('0')))));
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(plantStaleLock(dir + ".lock"));
        QVERIFY(giveToNobody(dir));
        QVERIFY(giveToNobody(dir + ".lock"));
    }
    QStringList removed;
    QStringList log;
    UpdateLeftovers::sweep(root.path(), install, QString(), removed, log);
    QCOMPARE(removed, QStringList());
    QCOMPARE(log.size(), 11);
    QCOMPARE(log.last(), QStringLiteral("Left alone, not this user's own: 2 more"));
}

void tst_UpdateLeftovers::abandonedByAge_data()
{
    QTest::addColumn<QString>("entry"); // relative to the test's root; a trailing '/' a directory
    QTest::addColumn<bool>("aged");
    QTest::addColumn<bool>("removed");
    const QStringList ours = { "state/" + cacheName("nolk00") + "/",
                               "state/Quorvanta-update-backup-nolk00/",
                               "state/" + cacheName("empty0") + ".lock",
                               "state/Quorvanta-update-backup-empty0.lock",
                               "client/handoff.3w5e11264sgsf",
                               "client/handoff.1y2p0ij32e8e7",
                               "client/handoff.reserve-Xy12aB",
                               "config/autostart/.quorvanta-updater-recover-0123abcdef-AbC123" };
    for (const QString &entry : ours) {
        QTest::addRow("%s, fresh: a live updater's for all one knows", qPrintable(entry)) << entry << false << false;
        QTest::addRow("%s, abandoned", qPrintable(entry)) << entry << true << true;
    }
    // Names of others: QSaveFile's temporary (the client's "continue"), a file of the user's.
    for (const char *entry : { "client/handoff.AbC123", "client/handoff.abc123", "client/handoff.old",
                               "client/handoff.reserve-toolong1",
                               "config/autostart/.quorvanta-updater-recover-x" }) {
        QTest::addRow("%s, not the updater's", entry) << QString::fromUtf8(entry) << true << false;
    }
}

// A kill between two steps of an updater leaves a directory without its lock, an empty lock or a
// temporary record; a live updater is between those steps only for a moment, so only an entry
// that has not changed for long goes.
void tst_UpdateLeftovers::abandonedByAge()
{
    QFETCH(QString, entry);
    QFETCH(bool, aged);
    QFETCH(bool, removed);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString install = root.filePath("Quorvanta");
    for (const QString &dir : { install, root.filePath("state"), root.filePath("client"),
                                root.filePath("config/autostart") }) {
        QVERIFY(QDir().mkpath(dir));
    }
    const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.filePath("config")));
    const auto restore = qScopeGuard([&] { qputenv("XDG_CONFIG_HOME", savedConfig); });
    const QString handoff = root.filePath("client/handoff");
    QFile handoffFile(handoff);
    QVERIFY(handoffFile.open(QIODevice::WriteOnly) && handoffFile.write("ready") == 5);
    handoffFile.close();

    const QString path = root.filePath(entry.endsWith(u'/') ? entry.chopped(1) : entry);
    if (entry.endsWith(u'/')) {
        QVERIFY(QDir().mkdir(path));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0700), 0);
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    if (aged) {
        const struct timespec hourAgo[2] = { { ::time(nullptr) - 3600, 0 }, { ::time(nullptr) - 3600, 0 } };
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), hourAgo, AT_SYMLINK_NOFOLLOW), 0);
    }

    QStringList removedNames;
    QStringList log;
    UpdateLeftovers::sweep(root.filePath("state"), install, QString(), removedNames, log);
    UpdateLeftovers::sweepTemporaries(handoff, removedNames);
    QCOMPARE(log, QStringList());
    QCOMPARE(QFileInfo::exists(path), !removed);
    QCOMPARE(removedNames.size(), removed ? 1 : 0);
    // Nothing else goes with it, and the sweep leaves no lock of its own behind.
    QCOMPARE(entriesOf(root.filePath("client")).contains("handoff"), true);
    if (entry.startsWith("state/"))
        QCOMPARE(entriesOf(root.filePath("state")), removed ? QStringList() : QStringList{ QFileInfo(path).fileName() });
}

void tst_UpdateLeftovers::legacyJournal_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("taken");
    QTest::newRow("the user's own") << "own" << true;
    QTest::newRow("none") << "none" << false;
    QTest::newRow("another user's") << "foreign" << false;
    QTest::newRow("a link to the user's own") << "link" << false;
    QTest::newRow("writable by others") << "others" << false;
}

void tst_UpdateLeftovers::legacyJournal()
{
    QFETCH(QString, kind);
    QFETCH(bool, taken);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString install = root.filePath("Quorvanta");
    QVERIFY(QDir().mkpath(install));
    const QString temp = root.filePath("tmp");
    QVERIFY(QDir().mkpath(temp));
    // The older updaters' name: the SHA-256 of the case-folded canonical path.
    const QString path = UpdateLeftovers::legacyPath(temp, root.filePath("./Quorvanta/"), ".journal");
    QCOMPARE(QFileInfo(path).fileName(),
             "Quorvanta-update-"
                     + QCryptographicHash::hash(QFileInfo(install).canonicalFilePath().toCaseFolded().toUtf8(),
                                                QCryptographicHash::Sha256)
                               .toHex()
                     + ".journal");
    QCOMPARE(UpdateLeftovers::legacyPath(temp, install, ".lock"), path.chopped(8) + ".lock");

    if (kind != "none") {
        QFile file(kind == "link" ? root.filePath("own") : path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{}");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                    | (kind == "others" ? QFileDevice::WriteOther : QFileDevice::Permissions())));
    }
    if (kind == "foreign") {
        if (::geteuid() != 0)
            QSKIP("only root can give the journal to another user");
        QVERIFY(giveToNobody(path));
    } else if (kind == "link") {
        QVERIFY(QFile::link(root.filePath("own"), path));
    }

    QStringList log;
    QCOMPARE(UpdateLeftovers::legacyJournal(temp, install, log), taken ? path : QString());
    const bool logged = !taken && kind != "none";
    QCOMPARE(log, logged ? QStringList{ "Left alone, not this user's own: " + path } : QStringList());
    QCOMPARE(QFileInfo::exists(path) || QFileInfo(path).isSymLink(), kind != "none");
}

void tst_UpdateLeftovers::legacyLock_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("none") << "none";
    QTest::newRow("the user's own, stale") << "stale";
    QTest::newRow("the user's own, held by an older updater") << "live";
    QTest::newRow("another user's, stale-looking") << "foreign";
}

void tst_UpdateLeftovers::legacyLock()
{
    QFETCH(QString, kind);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString install = root.filePath("Quorvanta");
    QVERIFY(QDir().mkpath(install));
    const QString path = UpdateLeftovers::legacyPath(root.path(), install, ".lock");
    std::unique_ptr<QLockFile> olderUpdater;
    if (kind == "stale" || kind == "foreign") {
        QVERIFY(plantStaleLock(path));
    } else if (kind == "live") {
        olderUpdater = std::make_unique<QLockFile>(path);
        QVERIFY(olderUpdater->tryLock(0));
    }
    if (kind == "foreign") {
        if (::geteuid() != 0)
            QSKIP("only root can give the lock to another user");
        QVERIFY(giveToNobody(path));
    }

    bool busy = true;
    QStringList log;
    const std::unique_ptr<QLockFile> lock = UpdateLeftovers::legacyLock(root.path(), install, busy, log);
    QCOMPARE(busy, kind == "live");
    QCOMPARE(bool(lock), kind == "stale");
    if (lock) {
        QVERIFY(lock->isLocked());
        // Held for the run: an older updater started now would find it taken.
        QLockFile older(path);
        QVERIFY(!older.tryLock(0));
    }
    QCOMPARE(log, kind == "foreign" ? QStringList{ "Left alone, not this user's own: " + path } : QStringList());
    if (kind == "foreign") {
        struct stat status;
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &status), 0);
        QVERIFY(status.st_uid != ::geteuid());
    }
    QCOMPARE(QFileInfo::exists(path), kind != "none");
}

QTEST_GUILESS_MAIN(tst_UpdateLeftovers)
#include "tst_update_leftovers.moc"
