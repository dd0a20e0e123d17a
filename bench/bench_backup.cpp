// Times UpdateBackup::create and ::restore on three generated installations beside cp -a and
// cp -a followed by sync -f of its target, and reads the memory peak above idle while a 1 GiB
// file is backed up and put back. The trees: 2,000 files of about 300 MiB, 50,000 small files,
// and one 1 GiB file. Each restore follows a create; "10 changed" and "all changed" say how much
// of the installation the update changed before the restore, "deleted" that it deleted every
// file; "removal" is the removal of the
// backup directory at program end after the restore of all changed, not part of the restore.
// Usage: bench_backup [rounds [tree]]   (the trees go to the system temporary directory; tree is
// one of 2000-files, 50000-small, 1-GiB-file)
#include "update_backup.h"
#include "update_location.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;
constexpr qint64 GiB = 1024 * MiB;

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Random bytes, reused for every file, so that building a tree does not raise the memory peak.
const QByteArray &noise()
{
    static const QByteArray data = [] {
        QByteArray bytes(4 * MiB, Qt::Uninitialized);
        QRandomGenerator random(20260102);
        for (qsizetype i = 0; i < bytes.size(); i += 4) {
            const quint32 value = random.generate();
            std::memcpy(bytes.data() + i, &value, 4);
        }
        return bytes;
    }();
    return data;
}

bool writeFile(const QString &path, qint64 size, quint32 offset)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray &data = noise();
    qint64 left = size;
    qint64 start = offset % (data.size() / 2);
    while (left > 0) {
        const qint64 n = qMin(left, qint64(data.size()) - start);
        if (file.write(data.constData() + start, n) != n)
            return false;
        left -= n;
        start = 0;
    }
    return true;
}

struct Tree
{
    QString name;
    QString root;
    QStringList files; // relative paths
    QList<qint64> sizes;
    qint64 bytes = 0;
};

// Files spread over plugin, resource and translation trees a few levels deep.
bool buildTree(Tree &tree, int count, const std::function<qint64(int)> &sizeOf)
{
    const QStringList areas = { QStringLiteral("plugins"), QStringLiteral("qml"),
                                QStringLiteral("resources"), QStringLiteral("translations") };
    for (int i = 0; i < count; ++i) {
        const QString dir = QStringLiteral("%1/group%2/module%3")
                                    .arg(areas.at(i % areas.size()))
                                    .arg(i % 7)
                                    .arg(i % 29);
        const QString relative = QStringLiteral("%1/file%2.dat").arg(dir).arg(i);
        if (!QDir().mkpath(tree.root + '/' + dir) || !writeFile(tree.root + '/' + relative, sizeOf(i), quint32(i) * 7919))
            return false;
        tree.files << relative;
        tree.sizes << sizeOf(i);
        tree.bytes += sizeOf(i);
    }
    return true;
}

// Rewrites count files, picked at random, as an update would: other bytes, the same size.
// A count below 0 deletes every file instead.
bool change(const Tree &tree, int count)
{
    if (count < 0) {
        for (const QString &file : tree.files) {
            if (!QFile::remove(tree.root + '/' + file))
                return false;
        }
        return true;
    }
    QList<int> indexes(tree.files.size());
    std::iota(indexes.begin(), indexes.end(), 0);
    QRandomGenerator random{ quint32(count) };
    std::shuffle(indexes.begin(), indexes.end(), random);
    for (int index : indexes.mid(0, count)) {
        if (!writeFile(tree.root + '/' + tree.files.at(index), tree.sizes.at(index), quint32(index) * 31 + 17))
            return false;
    }
    return true;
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

qint64 median(QList<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

QString seconds(qint64 ms)
{
    return QString::number(ms / 1000.0, 'f', 2);
}

QString ratio(qint64 a, qint64 b)
{
    return b > 0 ? QString::number(double(a) / double(b), 'f', 2) : QStringLiteral("-");
}

QString mib(qint64 bytes)
{
    return QString::number(bytes / double(MiB), 'f', 1) + QStringLiteral(" MiB");
}

struct Figures
{
    QList<qint64> cp, cpSync, create, restoreTen, restoreAll, restoreDeleted, removal;
    qint64 createPeak = -1;  // above idle
    qint64 restorePeak = -1; // above idle, after every file changed
};

// Times a create and a restore; peak receives the memory high-water mark above idle of each.
bool timeBackup(const Tree &tree, int changed, qint64 &createMs, qint64 &restoreMs,
                qint64 &removalMs, qint64 &createPeak, qint64 &restorePeak)
{
    QElapsedTimer timer;
    QString error;
    syncAll();
    qint64 idle = statusField("VmRSS");
    resetPeak();
    auto backup = std::make_unique<UpdateBackup>();
    timer.start();
    const bool created = backup->create(tree.root, UpdateLocation::outsideInstallation(tree.root), error);
    createMs = timer.elapsed();
    createPeak = qMax(createPeak, statusField("VmHWM") - idle);
    if (!created) {
        out() << "create failed: " << error << Qt::endl;
        return false;
    }
    if (!change(tree, changed))
        return false;
    syncAll();
    idle = statusField("VmRSS");
    resetPeak();
    timer.start();
    const bool restored = backup->restore(error);
    restoreMs = timer.elapsed();
    restorePeak = qMax(restorePeak, statusField("VmHWM") - idle);
    if (!restored) {
        out() << "restore failed: " << error << Qt::endl;
        return false;
    }
    // At program end: the copies go, and with them the update's versions of what was put back.
    timer.start();
    backup.reset();
    removalMs = timer.elapsed();
    return true;
}

bool measure(const Tree &tree, const QString &work, int rounds, Figures &figures)
{
    QElapsedTimer timer;
    for (int round = 0; round < rounds; ++round) {
        syncAll();
        const QString target = work + QStringLiteral("/cp-") + tree.name;
        timer.start();
        if (!run(QStringLiteral("cp"), { QStringLiteral("-a"), tree.root, target }))
            return false;
        figures.cp << timer.elapsed();
        run(QStringLiteral("sync"), { QStringLiteral("-f"), target });
        figures.cpSync << timer.elapsed();
        QDir(target).removeRecursively();

        qint64 createMs = 0, restoreMs = 0, removalMs = 0, unusedPeak = -1;
        if (!timeBackup(tree, 10, createMs, restoreMs, removalMs, figures.createPeak, unusedPeak))
            return false;
        figures.create << createMs;
        figures.restoreTen << restoreMs;
        if (!timeBackup(tree, int(tree.files.size()), createMs, restoreMs, removalMs,
                        figures.createPeak, figures.restorePeak)) {
            return false;
        }
        figures.create << createMs;
        figures.restoreAll << restoreMs;
        figures.removal << removalMs;
        if (!timeBackup(tree, -1, createMs, restoreMs, removalMs, figures.createPeak, unusedPeak))
            return false;
        figures.create << createMs;
        figures.restoreDeleted << restoreMs;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 2;
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();

    QTemporaryDir work(QDir(QDir::tempPath()).filePath(QStringLiteral("bench_backup-XXXXXX")));
    if (!work.isValid()) {
        out() << "cannot create the work directory: " << work.errorString() << Qt::endl;
        return 1;
    }
    // Backups go below the work directory, through the temporary directory they normally use.
    const QString backups = work.filePath(QStringLiteral("backups"));
    QDir().mkpath(backups);

    Tree medium{ QStringLiteral("2000-files"), work.filePath(QStringLiteral("medium/Quorvanta")), {}, {}, 0 };
    Tree small{ QStringLiteral("50000-small"), work.filePath(QStringLiteral("small/Quorvanta")), {}, {}, 0 };
    Tree big{ QStringLiteral("1-GiB-file"), work.filePath(QStringLiteral("big/Quorvanta")), {}, {}, 0 };
    out() << "building the trees in " << work.path() << " ..." << Qt::endl;
    QRandomGenerator random(7);
    const auto wanted = [&only](const Tree &tree) { return only.isEmpty() || only == tree.name; };
    const bool built =
            // 20 packs of 8 MiB, 180 libraries of 512 KiB, 1,800 resources of about 28 KiB.
            (!wanted(medium)
             || buildTree(medium, 2000,
                          [](int i) { return i % 100 == 0 ? 8 * MiB : i % 10 == 0 ? 512 * KiB : 28 * KiB; }))
            && (!wanted(small) || buildTree(small, 50000, [&random](int) { return random.bounded(qint64(0), 4 * KiB); }))
            && (!wanted(big) || buildTree(big, 1, [](int) { return GiB; }));
    if (!built) {
        out() << "cannot build the trees" << Qt::endl;
        return 1;
    }
    qputenv("TMPDIR", QFile::encodeName(backups));

    QList<Tree *> trees;
    for (Tree *tree : { &medium, &small, &big }) {
        if (wanted(*tree))
            trees << tree;
    }
    QList<Figures> figures;
    for (Tree *tree : trees) {
        out() << "measuring " << tree->name << " (" << tree->files.size() << " files, "
              << mib(tree->bytes) << ") ..." << Qt::endl;
        Figures f;
        if (!measure(*tree, work.path(), tree == &medium ? rounds : 1, f))
            return 1;
        figures << f;
    }

    out() << Qt::endl
          << "seconds, median of the rounds; targets in brackets; backup threads: "
          << UpdateBackup().threadCount() << Qt::endl
          << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11 %12")
                     .arg(QStringLiteral("tree"), -12)
                     .arg(QStringLiteral("cp -a"), 7)
                     .arg(QStringLiteral("+sync"), 7)
                     .arg(QStringLiteral("create"), 7)
                     .arg(QStringLiteral("/cp+s[1.3]"), 11)
                     .arg(QStringLiteral("/cp[2]"), 7)
                     .arg(QStringLiteral("rest.10"), 8)
                     .arg(QStringLiteral("/cr[0.1]"), 9)
                     .arg(QStringLiteral("rest.all"), 9)
                     .arg(QStringLiteral("/cp+s[1.3]"), 11)
                     .arg(QStringLiteral("rest.del"), 9)
                     .arg(QStringLiteral("removal"), 8)
          << Qt::endl;
    for (int i = 0; i < trees.size(); ++i) {
        const Figures &f = figures.at(i);
        const qint64 cp = median(f.cp), cpSync = median(f.cpSync), create = median(f.create);
        const qint64 ten = median(f.restoreTen), all = median(f.restoreAll);
        out() << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11 %12")
                         .arg(trees.at(i)->name, -12)
                         .arg(seconds(cp), 7)
                         .arg(seconds(cpSync), 7)
                         .arg(seconds(create), 7)
                         .arg(ratio(create, cpSync), 11)
                         .arg(ratio(create, cp), 7)
                         .arg(seconds(ten), 8)
                         .arg(ratio(ten, create), 9)
                         .arg(seconds(all), 9)
                         .arg(ratio(all, cpSync), 11)
                         .arg(seconds(median(f.restoreDeleted)), 9)
                         .arg(seconds(median(f.removal)), 8)
              << Qt::endl;
    }

    out() << Qt::endl << "memory above idle (target < 32 MiB for any file size):" << Qt::endl;
    for (int i = 0; i < trees.size(); ++i) {
        out() << "  " << QStringLiteral("%1").arg(trees.at(i)->name, -12) << " create "
              << mib(figures.at(i).createPeak) << ", restore after all changed "
              << mib(figures.at(i).restorePeak) << Qt::endl;
    }
    // The meter must see a known allocation, or its zero means nothing.
    resetPeak();
    const qint64 probeIdle = statusField("VmRSS");
    {
        QByteArray probe(16 * MiB, 'x');
        probe[probe.size() - 1] = 'y';
    }
    out() << "  meter check: a 16 MiB allocation is seen as " << mib(statusField("VmHWM") - probeIdle)
          << Qt::endl;
    return 0;
}
