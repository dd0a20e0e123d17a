// Times the barrier before the journal goes (UpdateDurability::flush) on a tree written just
// before without any sync, as the maintenance tool leaves a large update: by default 2,000 files
// of 4 KiB random bytes (8 MiB), and 50,000 files of 160 bytes. Each round writes a new tree,
// flushes it ("fresh") and flushes it once more ("again", nothing left to write). The figures
// include whatever else the system had left to write on that file system, as the updater's do.
// Usage: bench_durability [rounds [directory]]   (the trees go to the system temporary directory)
#include "update_durability.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

struct Tree
{
    const char *name;
    int files;
    int size;
};

bool writeTree(const QString &root, const Tree &tree, QRandomGenerator &random)
{
    QByteArray data(tree.size, Qt::Uninitialized);
    for (int i = 0; i < tree.files; ++i) {
        const QString dir = QStringLiteral("%1/data/%2").arg(root).arg(i / 500);
        if (i % 500 == 0 && !QDir().mkpath(dir))
            return false;
        random.fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
        QFile file(QStringLiteral("%1/file-%2.bin").arg(dir).arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            return false;
    }
    return true;
}

qint64 timedFlush(const QString &root)
{
    QElapsedTimer clock;
    clock.start();
    QString error;
    if (!UpdateDurability::flush(root, QString(), {}, error)) {
        out() << "flush failed: " << error << Qt::endl;
        return -1;
    }
    return clock.nsecsElapsed() / 1000;
}

QString figures(QList<qint64> micros)
{
    std::sort(micros.begin(), micros.end());
    const auto ms = [](qint64 us) { return QString::number(double(us) / 1000.0, 'f', 1); };
    return QStringLiteral("median %1 ms, min %2 ms, max %3 ms")
            .arg(ms(micros.at(micros.size() / 2)), ms(micros.first()), ms(micros.last()));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const int rounds = arguments.size() > 1 ? qMax(1, arguments.at(1).toInt()) : 5;
    const QString base = arguments.size() > 2 ? arguments.at(2) : QDir::tempPath();
    const Tree trees[] = { { "2,000 files, 8 MiB", 2000, 4096 }, { "50,000 files, 7.6 MiB", 50000, 160 } };
    QRandomGenerator random(20261231);
    out() << "Flush of a freshly written tree in " << base << ", " << rounds << " rounds" << Qt::endl;
    for (const Tree &tree : trees) {
        QList<qint64> fresh;
        QList<qint64> again;
        for (int round = 0; round < rounds; ++round) {
            QTemporaryDir dir(QDir(base).filePath(QStringLiteral("bench-durability-XXXXXX")));
            if (!dir.isValid() || !writeTree(dir.path(), tree, random)) {
                out() << "could not write the tree in " << base << Qt::endl;
                return 1;
            }
            const qint64 first = timedFlush(dir.path());
            const qint64 second = timedFlush(dir.path());
            if (first < 0 || second < 0)
                return 1;
            fresh << first;
            again << second;
        }
        out() << tree.name << ": fresh " << figures(fresh) << "; again " << figures(again) << Qt::endl;
    }
    return 0;
}
