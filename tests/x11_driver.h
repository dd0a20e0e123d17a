#ifndef X11_DRIVER_H
#define X11_DRIVER_H

// Drives windows of another process in a real X server as a user would, through xdotool.
#include <QDeadlineTimer>
#include <QImage>
#include <QProcess>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTest>

namespace X11Driver {

inline QString run(const QStringList &arguments)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), arguments);
    if (!xdotool.waitForFinished(10000)) {
        xdotool.kill();
        xdotool.waitForFinished();
        return QString();
    }
    return QString::fromUtf8(xdotool.readAllStandardOutput()).trimmed();
}

// The titles of the updater's window and of its error message.
inline const QString WindowTitle = QStringLiteral("Обновление Quorvanta");
inline const QString ErrorTitle = QStringLiteral("Ошибка обновления Quorvanta");

// Window IDs of the visible windows whose whole title is exactly title.
inline QStringList windows(const QString &title)
{
    const QString pattern = QLatin1Char('^') + title + QLatin1Char('$');
    const QString out = run({ QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                              QStringLiteral("--name"), pattern });
    return out.isEmpty() ? QStringList() : out.split(QLatin1Char('\n'));
}

inline QString waitForWindow(const QString &title, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    do {
        const QStringList found = windows(title);
        if (!found.isEmpty())
            return found.first();
        QTest::qWait(100); // keeps the test's own timers (the client stand-in) running
    } while (!deadline.hasExpired());
    return QString();
}

inline QSize windowSize(const QString &window)
{
    const QString out = run({ QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window });
    int width = 0, height = 0;
    for (const QString &line : out.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("WIDTH=")))
            width = line.mid(6).toInt();
        else if (line.startsWith(QLatin1String("HEIGHT=")))
            height = line.mid(7).toInt();
    }
    return QSize(width, height);
}

// What the window shows on the screen now, as ImageMagick's import takes it; null on failure.
inline QImage windowImage(const QString &window)
{
    QProcess import;
    import.start(QStringLiteral("import"), { QStringLiteral("-window"), window, QStringLiteral("png:-") });
    if (!import.waitForFinished(10000)) {
        import.kill();
        import.waitForFinished();
        return QImage();
    }
    return QImage::fromData(import.readAllStandardOutput(), "PNG");
}

// Gives the window the keyboard focus (there is no window manager) and types the key.
inline void pressKey(const QString &window, const QString &key)
{
    run({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), window });
    run({ QStringLiteral("key"), QStringLiteral("--clearmodifiers"), key });
}

// The user of a failed run: dismisses the error message, then closes the window with Escape; the
// updater must then end with exit code 0.
inline void finishFailedRun(QProcess &updater)
{
    const QString box = waitForWindow(ErrorTitle, 60000);
    QVERIFY2(!box.isEmpty(), "no error message box");
    pressKey(box, QStringLiteral("Return"));
    QTRY_VERIFY_WITH_TIMEOUT(windows(ErrorTitle).isEmpty(), 30000);
    const QString window = waitForWindow(WindowTitle);
    QVERIFY(!window.isEmpty());
    pressKey(window, QStringLiteral("Escape"));
    QTRY_COMPARE_WITH_TIMEOUT(updater.state(), QProcess::NotRunning, 30000);
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), 0);
}

} // namespace X11Driver

#endif // X11_DRIVER_H
