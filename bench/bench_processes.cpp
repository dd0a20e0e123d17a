// Times UpdateProcesses::running with the system's own processes and again after idle processes
// were added up to a total (default 1000), for a name that no process carries (the usual poll)
// and for the name of every added process. Run as root, it also times the query as an
// unprivileged user, for whom root's processes go by their command lines. Beside it: the least
// any /proc listing pays, one readdir pass and one readlink of each exe link.
// Usage: bench_processes [total-processes] [calls]
//        bench_processes --query NAME CALLS   (times one name; used for the unprivileged run)
#include "update_processes.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>

#include <dirent.h>
#include <unistd.h>

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

int processCount()
{
    static const QRegularExpression decimal(QStringLiteral("^[0-9]+$"));
    return QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).filter(decimal).size();
}

// Microseconds per call, after a few calls that warm the caches.
double timeQuery(const QString &name, int calls, qsizetype &matches, quint32 &systemError)
{
    for (int i = 0; i < 10; ++i)
        UpdateProcesses::running(name);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < calls; ++i) {
        const RunningProcesses result = UpdateProcesses::running(name);
        matches = result.processIds.size();
        systemError = result.systemError;
    }
    return double(timer.nsecsElapsed()) / 1000.0 / calls;
}

double timeKernelFloor(int calls)
{
    char target[4096];
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < calls; ++i) {
        DIR *proc = ::opendir("/proc");
        if (proc == nullptr)
            return -1;
        while (const dirent *entry = ::readdir(proc)) {
            if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
                ::readlinkat(::dirfd(proc), (QByteArray(entry->d_name) + "/exe").constData(), target,
                             sizeof target);
        }
        ::closedir(proc);
    }
    return double(timer.nsecsElapsed()) / 1000.0 / calls;
}

void reportKernelFloor(int calls)
{
    out() << QStringLiteral("%1 processes  %2  %3  %4 us/call")
                     .arg(processCount(), 5)
                     .arg(QStringLiteral("this user"), -12)
                     .arg(QStringLiteral("kernel floor"), -14)
                     .arg(timeKernelFloor(calls), 8, 'f', 1)
          << Qt::endl;
}

void report(const QString &who, const QString &what, const QString &name, int calls)
{
    qsizetype matches = 0;
    quint32 systemError = 0;
    const double micros = timeQuery(name, calls, matches, systemError);
    out() << QStringLiteral("%1 processes  %2  %3  %4 us/call  (%5 matches, systemError %6)")
                     .arg(processCount(), 5)
                     .arg(who, -12)
                     .arg(what, -14)
                     .arg(micros, 8, 'f', 1)
                     .arg(matches)
                     .arg(systemError)
          << Qt::endl;
}

void reportUnprivileged(const QString &what, const QString &name, int calls)
{
    if (::geteuid() != 0)
        return;
    QProcess query;
    query.setProcessChannelMode(QProcess::ForwardedChannels);
    query.start(QStringLiteral("setpriv"),
                { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                  QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath(),
                  QStringLiteral("--query"), name, QString::number(calls), what });
    if (!query.waitForFinished(120000) || query.exitCode() != 0)
        out() << "unprivileged run failed: " << query.errorString() << Qt::endl;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();

    if (arguments.size() == 5 && arguments.at(1) == QLatin1String("--query")) {
        report(QStringLiteral("unprivileged"), arguments.at(4), arguments.at(2), arguments.at(3).toInt());
        return 0;
    }

    const int total = arguments.size() > 1 ? arguments.at(1).toInt() : 1000;
    const int calls = arguments.size() > 2 ? arguments.at(2).toInt() : 500;
    const QString token = QString::number(QRandomGenerator::global()->generate(), 16);
    const QString absent = QStringLiteral("bench-absent-%1.exe").arg(token);
    const QString idle = QStringLiteral("bench-idle-%1.exe").arg(token);

    reportKernelFloor(calls);
    report(QStringLiteral("this user"), QStringLiteral("absent name"), absent, calls);
    reportUnprivileged(QStringLiteral("absent name"), absent, calls);

    // One stand-in forks the idle processes, so that they cost no pipes here and die with it.
    QTemporaryDir dir;
    const QString path = dir.filePath(idle);
    if (!dir.isValid() || !QFile::copy(QStringLiteral(PROCESS_STAND_IN), path)) {
        out() << "cannot copy the stand-in" << Qt::endl;
        return 1;
    }
    const int before = processCount();
    const int added = qMax(0, total - before - 1);
    QProcess spawner;
    spawner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    spawner.start(path, { QStringLiteral("spawn"), QString::number(added) });
    QByteArray output;
    while (!output.contains("ready\n") && spawner.waitForReadyRead(30000))
        output += spawner.readAll();
    if (!output.contains("ready\n")) {
        out() << "the stand-in did not start its processes" << Qt::endl;
        spawner.kill();
        spawner.waitForFinished();
        return 1;
    }
    out() << "added " << added + 1 << " idle processes" << Qt::endl;

    reportKernelFloor(calls);
    report(QStringLiteral("this user"), QStringLiteral("absent name"), absent, calls);
    report(QStringLiteral("this user"), QStringLiteral("idle name"), idle, calls);
    reportUnprivileged(QStringLiteral("absent name"), absent, calls);
    reportUnprivileged(QStringLiteral("idle name"), idle, calls);

    spawner.closeWriteChannel();
    if (!spawner.waitForFinished(30000)) {
        spawner.kill();
        spawner.waitForFinished();
    }
    const qsizetype left = UpdateProcesses::running(idle).processIds.size();
    out() << "after clean-up: " << processCount() << " processes, " << left << " idle ones left" << Qt::endl;
    return left == 0 ? 0 : 1;
}
