// Times UpdateBackup::create and ::restore on a generated installation beside cp -a and
// rsync -a --fsync of the same tree, and the peak resident memory while a 1 GiB file is copied.
// Usage: bench_backup [small-file-count [rounds]]   (the tree goes to the system temporary directory)
#include "update_backup.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;
constexpr qint64 GiB = 1024 * MiB;

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Written from one reused buffer, so that building the tree does not raise the memory peak.
bool writeFile(const QString &path, qint64 size, const QByteArray &noise, quint32 offset)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    qint64 left = size;
    qint64 start = offset % (noise.size() / 2);
    while (left > 0) {
        const qint64 n = qMin(left, qint64(noise.size()) - start);
        if (file.write(noise.constData() + start, n) != n)
            return false;
        left -= n;
        start = 0;
    }
    return true;
}

struct Tree
{
    int files = 0;
    qint64 bytes = 0;
};

// A client installation: a binary and libraries, plugin and resource trees a few levels deep
// with many small files, some media of a few MiB, a few large packs and one 1 GiB data file.
bool buildInstallation(const QString &root, int smallFiles, const QString &bigFile, Tree &tree)
{
    QRandomGenerator random(20260102);
    QByteArray noise(4 * MiB, Qt::Uninitialized);
    for (qsizetype i = 0; i < noise.size(); i += 4) {
        const quint32 value = random.generate();
        memcpy(noise.data() + i, &value, 4);
    }
    const auto add = [&](const QString &relative, qint64 size) {
        if (!writeFile(root + '/' + relative, size, noise, random.generate()))
            return false;
        ++tree.files;
        tree.bytes += size;
        return true;
    };

    if (!add(QStringLiteral("Quorvanta"), 48 * MiB))
        return false;
    for (int i = 0; i < 40; ++i) {
        if (!add(QStringLiteral("lib/libquorvanta-%1.so").arg(i), random.bounded(256 * KiB, 12 * MiB)))
            return false;
    }
    const QStringList areas = { QStringLiteral("plugins"), QStringLiteral("qml"),
                                QStringLiteral("resources"), QStringLiteral("translations") };
    for (int i = 0; i < smallFiles; ++i) {
        const QString dir = QStringLiteral("%1/group%2/module%3/part%4")
                                    .arg(areas.at(i % areas.size()))
                                    .arg(i % 7)
                                    .arg(i % 23)
                                    .arg(i % 3);
        // Mostly a few KiB, some empty, one in ten up to 256 KiB.
        const qint64 size = i % 50 == 0 ? 0
                : i % 10 == 0           ? random.bounded(16 * KiB, 256 * KiB)
                                        : random.bounded(qint64(0), 12 * KiB);
        if (!add(QStringLiteral("%1/file%2.dat").arg(dir).arg(i), size))
            return false;
    }
    for (int i = 0; i < 60; ++i) {
        if (!add(QStringLiteral("media/clip%1.bin").arg(i), random.bounded(MiB, 6 * MiB)))
            return false;
    }
    for (int i = 0; i < 6; ++i) {
        if (!add(QStringLiteral("packs/pack%1.pak").arg(i), random.bounded(20 * MiB, 60 * MiB)))
            return false;
    }
    return add(bigFile, GiB);
}

qint64 statusField(const char *name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    const QByteArray prefix = QByteArray(name) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong() * KiB;
    }
    return -1;
}

// Resets the high-water mark of the resident set, so that the next reading covers one step.
bool resetPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
}

void syncAll()
{
    run(QStringLiteral("sync"), {});
}

int countFiles(const QString &dir)
{
    int files = 0;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++files;
    }
    return files;
}

QString backupIn(const QString &parent)
{
    const QStringList entries = QDir(parent).entryList({ QStringLiteral("Quorvanta-update-backup-*") },
                                                       QDir::Dirs);
    return entries.size() == 1 ? QDir(parent).filePath(entries.first()) : QString();
}

qint64 median(QList<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

QString seconds(qint64 ms)
{
    return QString::number(ms / 1000.0, 'f', 2) + QStringLiteral(" s");
}

QString ratio(qint64 a, qint64 b)
{
    return b > 0 ? QString::number(double(a) / double(b), 'f', 2) : QStringLiteral("-");
}

QString mib(qint64 bytes)
{
    return QString::number(bytes / double(MiB), 'f', 1) + QStringLiteral(" MiB");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int smallFiles = argc > 1 ? QByteArray(argv[1]).toInt() : 3000;
    const int rounds = argc > 2 ? qMax(1, QByteArray(argv[2]).toInt()) : 3;

    QTemporaryDir work(QDir(QDir::tempPath()).filePath(QStringLiteral("bench_backup-XXXXXX")));
    if (!work.isValid()) {
        out() << "cannot create the work directory: " << work.errorString() << Qt::endl;
        return 1;
    }
    const QString install = work.filePath(QStringLiteral("install/Quorvanta"));
    const QString bigFile = QStringLiteral("data/world.db");
    Tree tree;
    out() << "building the installation in " << install << " ..." << Qt::endl;
    if (!buildInstallation(install, smallFiles, bigFile, tree)) {
        out() << "cannot build the installation" << Qt::endl;
        return 1;
    }
    // The big file alone, as a second installation (a hard link: no second GiB on disk).
    const QString bigOnly = work.filePath(QStringLiteral("big-only/Quorvanta"));
    QDir().mkpath(bigOnly + QStringLiteral("/data"));
    if (::link(QFile::encodeName(install + '/' + bigFile).constData(),
               QFile::encodeName(bigOnly + '/' + bigFile).constData())
        != 0) {
        out() << "cannot link the big file" << Qt::endl;
        return 1;
    }
    out() << "tree: " << tree.files << " files, " << mib(tree.bytes) << Qt::endl;

    // Backups go below the work directory, through the temporary directory they normally use.
    const QString backups = work.filePath(QStringLiteral("backups"));
    QDir().mkpath(backups);
    qputenv("TMPDIR", QFile::encodeName(backups));

    // Alternating rounds; the median of each column is the figure, the rounds show the spread.
    QList<qint64> createMs, restoreMs, cpMs, cpSyncMs, rsyncMs;
    qint64 createPeakAboveIdle = -1;
    QElapsedTimer timer;
    QString error;
    for (int round = 0; round < rounds; ++round) {
        syncAll();
        const qint64 idle = statusField("VmRSS");
        const bool peakReset = resetPeak();
        auto backup = std::make_unique<UpdateBackup>();
        timer.start();
        const bool created = backup->create(install, error);
        createMs.append(timer.elapsed());
        if (peakReset && idle >= 0)
            createPeakAboveIdle = qMax(createPeakAboveIdle, statusField("VmHWM") - idle);
        if (!created || countFiles(backupIn(backups)) != tree.files) {
            out() << "create failed: " << error << Qt::endl;
            return 1;
        }

        syncAll();
        const QString cpTarget = work.filePath(QStringLiteral("cp"));
        timer.start();
        const bool copied = run(QStringLiteral("cp"), { QStringLiteral("-a"), install, cpTarget });
        cpMs.append(timer.elapsed());
        syncAll();
        cpSyncMs.append(timer.elapsed());
        QDir(cpTarget).removeRecursively();

        syncAll();
        const QString rsyncTarget = work.filePath(QStringLiteral("rsync"));
        timer.start();
        const bool synced = run(QStringLiteral("rsync"),
                                { QStringLiteral("-a"), QStringLiteral("--fsync"), install + '/',
                                  rsyncTarget + '/' });
        rsyncMs.append(timer.elapsed());
        QDir(rsyncTarget).removeRecursively();
        if (!copied || !synced) {
            out() << "cp or rsync failed" << Qt::endl;
            return 1;
        }

        syncAll();
        timer.start();
        const bool restored = backup->restore(error);
        restoreMs.append(timer.elapsed());
        if (!restored) {
            out() << "restore failed: " << error << Qt::endl;
            return 1;
        }
        out() << "round " << round + 1 << ": create " << seconds(createMs.last()) << ", restore "
              << seconds(restoreMs.last()) << ", cp -a " << seconds(cpMs.last()) << ", rsync "
              << seconds(rsyncMs.last()) << Qt::endl;
    }

    // Memory: a fresh record on the installation that holds only the big file.
    syncAll();
    const qint64 idle = statusField("VmRSS");
    const bool peakReset = resetPeak();
    auto bigBackup = std::make_unique<UpdateBackup>();
    timer.start();
    const bool bigCreated = bigBackup->create(bigOnly, error);
    const qint64 bigMs = timer.elapsed();
    const qint64 peak = statusField("VmHWM");
    bigBackup.reset();
    if (!bigCreated) {
        out() << "create of the big file failed: " << error << Qt::endl;
        return 1;
    }
    // The meter must see a known allocation, or its zero means nothing.
    resetPeak();
    const qint64 probeIdle = statusField("VmRSS");
    {
        QByteArray probe(16 * MiB, 'x');
        probe[probe.size() - 1] = 'y';
    }
    const qint64 probeSeen = statusField("VmHWM") - probeIdle;

    const qint64 create = median(createMs);
    const qint64 restore = median(restoreMs);
    const qint64 cp = median(cpMs);
    const qint64 cpSync = median(cpSyncMs);
    const qint64 rsync = median(rsyncMs);
    out() << Qt::endl << "same tree, same run, median of " << rounds << " rounds:" << Qt::endl;
    out() << "  UpdateBackup::create        " << seconds(create) << Qt::endl;
    out() << "  UpdateBackup::restore       " << seconds(restore) << Qt::endl;
    out() << "  cp -a                       " << seconds(cp) << "   (with a final sync: "
          << seconds(cpSync) << ")" << Qt::endl;
    out() << "  rsync -a --fsync            " << seconds(rsync) << Qt::endl;
    out() << "  create / rsync -a --fsync   " << ratio(create, rsync) << "   (target <= 1)" << Qt::endl;
    out() << "  create / cp -a              " << ratio(create, cp) << "   (target <= 2)" << Qt::endl;
    out() << "  create / (cp -a; sync)      " << ratio(create, cpSync) << Qt::endl;
    out() << "  restore / rsync -a --fsync  " << ratio(restore, rsync) << Qt::endl;
    out() << "  restore / cp -a             " << ratio(restore, cp) << Qt::endl;
    out() << Qt::endl << "memory:" << Qt::endl;
    if (!peakReset || idle < 0 || peak < 0) {
        out() << "  not available (no /proc/self/clear_refs or status)" << Qt::endl;
    } else {
        out() << "  idle resident                          " << mib(idle) << Qt::endl;
        out() << "  peak while the 1 GiB file is copied    " << mib(peak) << " ("
              << seconds(bigMs) << ")" << Qt::endl;
        out() << "  peak above idle, 1 GiB file            " << mib(peak - idle)
              << "   (target < 32 MiB)" << Qt::endl;
        out() << "  peak above idle, whole tree (worst)    " << mib(createPeakAboveIdle) << Qt::endl;
        out() << "  meter check, 16 MiB allocation seen as " << mib(probeSeen) << Qt::endl;
    }
    return 0;
}
