// Wall time and peak resident memory of a whole successful update by the real binary (no handoff,
// no client running, a small installation, a tool that exits at once), beside a minimal Qt Widgets
// program that shows one window and quits. The updater's fixed 500 ms quit delay is subtracted,
// and so are the backup and the tool, each timed on its own.
#include "update_backup.h"
#include "update_location.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Sample
{
    double milliseconds;
    long peakKiB;
};

// Runs one program to its end; fork and wait4 give the child's own peak resident size.
Sample runOnce(const QStringList &command)
{
    std::vector<QByteArray> storage;
    for (const QString &part : command)
        storage.push_back(QFile::encodeName(part));
    std::vector<char *> argv;
    for (QByteArray &part : storage)
        argv.push_back(part.data());
    argv.push_back(nullptr);

    QElapsedTimer timer;
    timer.start();
    const pid_t child = fork();
    if (child == 0) {
        // A failed update waits for the user in a message box; the alarm survives exec and ends it.
        alarm(60);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const double elapsed = timer.nsecsElapsed() / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "warning: %s exited with status %d\n", argv[0], status);
    return { elapsed, usage.ru_maxrss };
}

Sample median(std::vector<Sample> samples)
{
    std::sort(samples.begin(), samples.end(),
              [](const Sample &a, const Sample &b) { return a.milliseconds < b.milliseconds; });
    Sample middle = samples[samples.size() / 2];
    long peak = 0;
    for (const Sample &sample : samples)
        peak = std::max(peak, sample.peakKiB);
    middle.peakKiB = peak;
    return middle;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int runs = argc > 1 ? QByteArray(argv[1]).toInt() : 10;
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QTemporaryDir dir;
    const QString install = dir.filePath("install");
    const QString client = install + "/QuorvantaBench";
    QDir().mkpath(install);
    if (!QFile::copy(QStringLiteral(FAKE_CLIENT), client)) {
        std::fprintf(stderr, "cannot lay out the installation\n");
        return 1;
    }
    for (int i = 0; i < 50; ++i)
        writeFile(install + QStringLiteral("/lib/file%1.dat").arg(i), QByteArray(4096, 'x'));
    const QJsonObject run{ { "steps", QJsonArray{ QJsonObject{ { "out", "updated\n" } } } },
                           { "exit", 0 } };
    writeFile(dir.filePath("scenario.json"),
              QJsonDocument(QJsonObject{ { "runs", QJsonArray{ run } } }).toJson());
    QDir().mkpath(dir.filePath("tmp"));
    qputenv("TMPDIR", QFile::encodeName(dir.filePath("tmp")));
    qputenv("QUORVANTA_FAKE_TOOL_SCENARIO", QFile::encodeName(dir.filePath("scenario.json")));
    qunsetenv("QUORVANTA_FAKE_CLIENT_RECORD");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.filePath("runtime")));
    QDir().mkpath(dir.filePath("runtime"));
    QFile::setPermissions(dir.filePath("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                           | QFileDevice::ExeOwner);
    qunsetenv("QUORVANTA_FAKE_TOOL_RECORD");

    const QStringList updater = { QStringLiteral(UPDATER_BINARY), "--maintenance-tool",
                                  QStringLiteral(FAKE_TOOL), "--repository", "https://bench",
                                  "--application", client, "--working-directory", install };
    const QStringList minimal = { QStringLiteral(MINIMAL_WINDOW) };

    // The tool and the backup on their own, to take them out of the updater's figure.
    const QStringList tool = { QStringLiteral(FAKE_TOOL) };
    std::vector<double> backupSamples;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        {
            // Its removal at the end of the run is part of the backup's cost.
            UpdateBackup backup;
            QString error;
            if (!backup.create(install, UpdateLocation::outsideInstallation(install), error))
                std::fprintf(stderr, "backup failed: %s\n", qPrintable(error));
        }
        backupSamples.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(backupSamples.begin(), backupSamples.end());
    const double backupMs = backupSamples[backupSamples.size() / 2];

    runOnce(minimal);
    runOnce(updater);
    std::vector<Sample> updaterSamples, minimalSamples, toolSamples;
    for (int i = 0; i < runs; ++i) {
        minimalSamples.push_back(runOnce(minimal));
        updaterSamples.push_back(runOnce(updater));
        toolSamples.push_back(runOnce(tool));
    }
    Sample u = median(updaterSamples);
    const Sample m = median(minimalSamples);
    const Sample t = median(toolSamples);
    u.milliseconds -= 500;
    const double own = u.milliseconds - t.milliseconds - backupMs;

    std::printf("platform: %s, runs: %d (median time, highest peak)\n",
                qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb", runs);
    std::printf("%-36s %10s %12s\n", "program", "time ms", "peak RSS MiB");
    std::printf("%-36s %10.1f %12.1f\n", "minimal Qt Widgets window", m.milliseconds, m.peakKiB / 1024.0);
    std::printf("%-36s %10.1f %12.1f\n", "updater, whole update, minus 500 ms", u.milliseconds,
                u.peakKiB / 1024.0);
    std::printf("%-36s %10.1f %12.1f\n", "  of which the maintenance tool", t.milliseconds,
                t.peakKiB / 1024.0);
    std::printf("%-36s %10.1f\n", "  of which the backup (50 files)", backupMs);
    std::printf("%-36s %10.1f\n", "updater's own work", own);
    std::printf("ratio of the updater's own work to the minimal program: time %.2f, memory %.2f "
                "(target: at most 1.5 each)\n",
                own / m.milliseconds, double(u.peakKiB) / m.peakKiB);
    return 0;
}
