// The longest stall of the GUI event loop while the updater's window takes a backup of a
// 50,000-file installation and, after the tool fails, puts it back. A 10 ms timer ticks on the
// GUI thread beside the window; the longest gap between two ticks is the figure. The failure
// message is dismissed as soon as it shows.
#include "update_dialog.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

// The parent directory must already exist, because opening a QFile does not create it.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

} // namespace

int main(int argc, char **argv)
{
    // Set before QApplication is constructed, because Qt picks its platform plugin there.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quorvanta Updater"));
    // An argument that is not a number becomes 0, which leaves the installation with the client
    // alone.
    const int files = argc > 1 ? QByteArray(argv[1]).toInt() : 50000;

    QTemporaryDir dir;
    const QString install = dir.filePath("install");
    const QString client = install + "/QuorvantaBench";
    QDir().mkpath(install);
    if (!QFile::copy(QStringLiteral(FAKE_CLIENT), client)) {
        std::fprintf(stderr, "cannot lay out the installation\n");
        return 1;
    }
    const QByteArray content(4096, 'x');
    for (int i = 0; i < files; ++i) {
        // At most 500 files share a directory: file 1250 goes to data/2, and the default 50,000
        // files fill data/0 to data/99.
        const QString sub = install + QStringLiteral("/data/%1").arg(i / 500);
        if (i % 500 == 0)
            QDir().mkpath(sub);
        writeFile(QStringLiteral("%1/file%2.dat").arg(sub).arg(i), content);
    }
    const QJsonObject run{ { "steps", QJsonArray{ QJsonObject{ { "out", "failing\n" } } } },
                           { "exit", 1 } };
    writeFile(dir.filePath("scenario.json"),
              QJsonDocument(QJsonObject{ { "runs", QJsonArray{ run } } }).toJson());
    QDir().mkpath(dir.filePath("tmp"));
    // Temporary files of this process now land below dir and are removed with it.
    qputenv("TMPDIR", QFile::encodeName(dir.filePath("tmp")));
    qputenv("QUORVANTA_FAKE_TOOL_SCENARIO", QFile::encodeName(dir.filePath("scenario.json")));
    qunsetenv("QUORVANTA_FAKE_TOOL_RECORD");
    qunsetenv("QUORVANTA_FAKE_CLIENT_RECORD");

    QElapsedTimer clock;
    // -1 means no tick yet, so the first tick only sets the starting point and counts no gap.
    qint64 last = -1;
    qint64 longest = 0;
    bool failed = false;
    QTimer ticks;
    ticks.setInterval(10);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        // Ticks at 10, 20 and 95 ms give gaps of 10 and 75, so longest becomes 75; without a stall
        // it stays near the 10 ms interval. The gap that ends with the message box found still
        // counts, since failed is set further down; later ones do not.
        if (last >= 0 && !failed)
            longest = qMax(longest, now - last);
        last = now;
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            failed = true;
            box->button(QMessageBox::Ok)->click();
            // Queued, so that quit runs from the event loop once this slot has returned.
            QTimer::singleShot(0, &application, &QCoreApplication::quit);
        }
    });

    UpdateDialog dialog(QStringLiteral(FAKE_TOOL), "https://bench", client, install, QString(),
                        QStringList(), QString());
    dialog.show();
    clock.start();
    ticks.start();
    QTimer guard;
    // After ten minutes exec() returns 1, which is reported as a timeout and becomes the exit
    // code.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(600000);
    const int result = QApplication::exec();
    const qint64 total = clock.elapsed();

    std::printf("platform: %s, installation: %d files of 4 KiB\n",
                qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb", files);
    std::printf("backup, failing tool and restore: %lld ms; longest event-loop stall: %lld ms%s\n",
                qlonglong(total), qlonglong(longest), result == 0 ? "" : " (timed out)");
    return result;
}
