#ifndef WINE_DRIVER_H
#define WINE_DRIVER_H

// Runs the Windows build's programs under Wine for a suite on the Unix side, in the prefix that
// tests/run-with-wine gives the suite (WINEPREFIX). Windows sees the Unix root as drive Z:, and
// Tool Help sees only the processes of the same prefix.
#include "update_test_support.h"
#include "x11_driver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace WineDriver {

// The updater's private state directory in the prefix: %LOCALAPPDATA%\Quorvanta\Updater of the
// prefix's one account (the profiles hold it and "Public"); empty when that account is not clear.
inline QString stateDir()
{
    const QDir users(qEnvironmentVariable("WINEPREFIX") + QStringLiteral("/drive_c/users"));
    QStringList profiles = users.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    profiles.removeAll(QStringLiteral("Public"));
    if (profiles.size() != 1)
        return QString();
    return users.filePath(profiles.first() + QStringLiteral("/AppData/Local/Quorvanta/Updater"));
}

// The same in Windows spelling, as the updater's messages name it.
inline QString nativeStateDir()
{
    const QString dir = stateDir();
    if (dir.isEmpty())
        return QString();
    const QString drive = qEnvironmentVariable("WINEPREFIX") + QStringLiteral("/drive_c");
    return QStringLiteral("C:") + QString(dir.mid(drive.size())).replace(QLatin1Char('/'), QLatin1Char('\\'));
}

inline QString fixture(const QString &name)
{
    return QStringLiteral(WINDOWS_FIXTURES "/") + name;
}

inline QString updater()
{
    return QStringLiteral(WINDOWS_UPDATER);
}

// A Unix path as a Windows program names it, with backslashes (as Windows shows paths)...
inline QString nativePath(const QString &path)
{
    return QStringLiteral("Z:") + QFileInfo(path).absoluteFilePath().replace(QLatin1Char('/'), QLatin1Char('\\'));
}

// ... and as Qt on Windows spells it (QDir::currentPath, QCoreApplication::applicationFilePath).
inline QString qtPath(const QString &path)
{
    return QStringLiteral("Z:") + QFileInfo(path).absoluteFilePath();
}

// Copies a Windows program of the build into dir under name, with the DLLs beside it and the
// plugin directories that hold DLLs: what the deploy step put there, and nothing of the build.
inline bool installProgram(const QString &program, const QString &dir, const QString &name)
{
    const QFileInfo source(program);
    if (!QDir().mkpath(dir))
        return false;
    QFile::remove(QDir(dir).filePath(name));
    if (!QFile::copy(program, QDir(dir).filePath(name)))
        return false;
    QDirIterator it(source.absolutePath(), { QStringLiteral("*.dll") }, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString dll = it.next();
        const QString relative = source.absoluteDir().relativeFilePath(dll);
        if (relative.count(QLatin1Char('/')) > 1)
            continue;
        const QString target = QDir(dir).filePath(relative);
        if (QFileInfo::exists(target))
            continue;
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(dll, target))
            return false;
    }
    return true;
}

// The stand-ins' scenario and record files in dir, as the Windows programs name them; the
// updater's child processes inherit them.
inline QProcessEnvironment standInEnvironment(const QTemporaryDir &dir)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUORVANTA_FAKE_TOOL_SCENARIO"),
                       nativePath(dir.filePath(QStringLiteral("scenario.json"))));
    environment.insert(QStringLiteral("QUORVANTA_FAKE_TOOL_RECORD"),
                       nativePath(dir.filePath(QStringLiteral("tool-runs"))));
    environment.insert(QStringLiteral("QUORVANTA_FAKE_CLIENT_RECORD"),
                       nativePath(dir.filePath(QStringLiteral("client-starts"))));
    return environment;
}

// The variables that make dir the temporary directory of a Windows program started by start():
// GetTempPath reads TMP first, then TEMP.
inline QStringList tempEnvironment(const QString &dir)
{
    return { QStringLiteral("TMP=") + nativePath(dir), QStringLiteral("TEMP=") + nativePath(dir) };
}

// Starts a Windows program under Wine. A GUI program runs inside the console launcher, which
// passes its exit code and output back; environment holds NAME=VALUE for the program alone
// (Wine takes TEMP and TMP from the prefix, not from the Unix environment).
inline void start(QProcess &process, const QString &program, const QStringList &arguments,
                  const QStringList &environment = {}, bool throughConsole = false)
{
    QStringList wineArguments{ nativePath(fixture(QStringLiteral("console_launcher.exe"))) };
    for (const QString &variable : environment)
        wineArguments << QStringLiteral("--env") << variable;
    if (throughConsole)
        wineArguments << QStringLiteral("--console");
    wineArguments << nativePath(program) << arguments;
    process.start(QStringLiteral("wine"), wineArguments);
}

// Runs a Windows console program of the prefix (taskkill, say) to its end; false when it could
// not be run or failed.
inline bool run(const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("wine"), arguments);
    const bool finished = process.waitForFinished(60000);
    if (!finished) {
        process.kill();
        process.waitForFinished();
    }
    if (output)
        *output = process.readAll();
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The data of the values under the user's RunOnce key by name, as the registry tool exports them
// into exportFile (UTF-16, so that every character comes back); empty when it could not.
inline QMap<QString, QString> runOnceValues(const QString &exportFile)
{
    QFile::remove(exportFile);
    if (!run({ QStringLiteral("reg"), QStringLiteral("export"),
               QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"),
               nativePath(exportFile), QStringLiteral("/y") })) {
        return {};
    }
    QFile file(exportFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    const QString text = QString::fromUtf16(reinterpret_cast<const char16_t *>(data.constData()),
                                            data.size() / 2);
    // "name"="data", with backslashes and quotes escaped by a backslash.
    const auto unescaped = [](QStringView escaped) {
        QString value;
        for (qsizetype i = 0; i < escaped.size(); ++i) {
            if (escaped.at(i) == u'\\' && i + 1 < escaped.size())
                ++i;
            value += escaped.at(i);
        }
        return value;
    };
    QMap<QString, QString> values;
    static const QRegularExpression line(QStringLiteral("^\"((?:[^\"\\\\]|\\\\.)*)\"=\"(.*)\"$"));
    for (const QString &entry : text.split(QStringLiteral("\r\n"))) {
        const QRegularExpressionMatch match = line.match(entry);
        if (match.hasMatch())
            values.insert(unescaped(match.capturedView(1)), unescaped(match.capturedView(2)));
    }
    return values;
}

// The IDs of the processes of the prefix that run executableName, by the updater's own Tool Help
// query (the process_query stand-in); empty with a test failure when the query failed.
inline QStringList runningProcesses(const QString &executableName)
{
    QByteArray output;
    bool ran = false;
    // Under load Wine now and then fails to start a program at all, printing nothing; that says
    // nothing about the query, so only such a start is tried again.
    for (int attempt = 0; attempt < 3 && !ran; ++attempt) {
        ran = run({ nativePath(fixture(QStringLiteral("process_query.exe"))), executableName },
                  &output);
        if (!output.trimmed().isEmpty())
            break;
    }
    if (!ran) {
        QTest::qFail(qPrintable("process_query failed: " + QString::fromUtf8(output)), __FILE__,
                     __LINE__);
        return {};
    }
    QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString &line : lines)
        line = line.trimmed();
    if (lines.isEmpty() || lines.takeFirst() != QLatin1String("0")) {
        QTest::qFail(qPrintable("process_query reported an error: " + QString::fromUtf8(output)),
                     __FILE__, __LINE__);
        return {};
    }
    return lines;
}

// The text of a Qt message box on screen, as a user gets it: Ctrl+C in the box (Qt's message box on
// Windows copies its title, text and buttons between dashed lines), then the X clipboard that Wine
// fills from the Windows one. Empty when no copy of this box's text arrived.
inline QString messageBoxText(const QString &window)
{
    const QString title = X11Driver::run({ QStringLiteral("getwindowname"), window });
    const QString separator = QStringLiteral("---------------------------");
    QDeadlineTimer deadline(15000);
    do {
        X11Driver::pressKey(window, QStringLiteral("ctrl+c"));
        QProcess xclip;
        xclip.start(QStringLiteral("xclip"), { QStringLiteral("-selection"),
                                               QStringLiteral("clipboard"), QStringLiteral("-o") });
        if (xclip.waitForFinished(10000)) {
            const QString copied = QString::fromUtf8(xclip.readAllStandardOutput()).remove(QLatin1Char('\r'));
            const QStringList blocks = copied.split(separator + QLatin1Char('\n'));
            // "", title, text, buttons, ...
            if (blocks.size() >= 4 && blocks.at(1) == title + QLatin1Char('\n'))
                return blocks.at(2).chopped(1);
        } else {
            xclip.kill();
            xclip.waitForFinished();
        }
        QTest::qWait(200);
    } while (!deadline.hasExpired());
    return QString();
}

} // namespace WineDriver

#endif // WINE_DRIVER_H
