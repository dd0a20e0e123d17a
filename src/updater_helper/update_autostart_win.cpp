// Windows part of UpdateAutostart: a value under the key
// HKCU\Software\Microsoft\Windows\CurrentVersion\RunOnce. At the user's next login the shell
// deletes the value and then runs its command line, so the entry is one-shot by itself. The line
// is quoted the way CommandLineToArgvW splits it (which is how Qt builds the argument list), the
// program in plain quotes, since the first word knows no escapes; the system documents a limit of
// 260 characters, and a longer line is refused.
#include "update_autostart.h"
#include "update_command_line_win.h"

#include <QDir>
#include <QSettings>

namespace {

const QString RunOnceKey =
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
constexpr qsizetype MaximumCommandLine = 260;

bool isValidKey(const QString &key)
{
    if (key.isEmpty() || key.size() > 128)
        return false;
    for (const QChar c : key) {
        if (c.unicode() >= 0x80 || !(c.isLetterOrNumber() || c == u'-' || c == u'_'))
            return false;
    }
    return true;
}

} // namespace

QString UpdateAutostart::entryPath(const QString &key)
{
    return QStringLiteral("Quorvanta updater recovery ") + key;
}

// A registry value is set in one step; nothing is written under a temporary name.
QString UpdateAutostart::temporaryDirectory()
{
    return QString();
}

QString UpdateAutostart::temporaryNameFilter()
{
    return QString();
}

bool UpdateAutostart::add(const QString &key, const QString &program, const QStringList &arguments,
                          QString &error)
{
    if (!isValidKey(key)) {
        error = QStringLiteral("invalid autostart key: ") + key;
        return false;
    }
    if (program.isEmpty() || program.contains(u'"')) {
        error = QStringLiteral("the program's path cannot be written to a command line: ") + program;
        return false;
    }
    const QString commandLine = UpdateCommandLine::join(program, arguments);
    if (commandLine.size() > MaximumCommandLine) {
        error = QStringLiteral("the command line is longer than %1 characters: %2")
                        .arg(MaximumCommandLine)
                        .arg(commandLine);
        return false;
    }
    QSettings runOnce(RunOnceKey, QSettings::NativeFormat);
    runOnce.setValue(entryPath(key), commandLine);
    runOnce.sync();
    if (runOnce.status() != QSettings::NoError
        || runOnce.value(entryPath(key)).toString() != commandLine) {
        error = QStringLiteral("cannot write the value \"%1\" under %2").arg(entryPath(key), RunOnceKey);
        return false;
    }
    return true;
}

bool UpdateAutostart::remove(const QString &key)
{
    if (!isValidKey(key))
        return true;
    QSettings runOnce(RunOnceKey, QSettings::NativeFormat);
    runOnce.remove(entryPath(key));
    runOnce.sync();
    return runOnce.status() == QSettings::NoError && !runOnce.contains(entryPath(key));
}
