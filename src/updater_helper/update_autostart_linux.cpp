// Linux part of UpdateAutostart: an XDG autostart desktop entry, which the session (GNOME, KDE,
// Xfce, systemd's autostart generator) runs at login. The Exec line puts each argument that needs
// it in double quotes with '"', '`', '$' and '\' escaped, then the whole value is escaped as a desktop entry
// string and '%' doubled; so blanks, quotes, backslashes, '$', '%' and any Unicode text reach the
// program as given. Other control characters than tab, line feed and carriage return have no
// form in an entry and are refused. GLib (GNOME) looks for the program under its path before it
// expands "%%", so a program whose path has a '%' does not start there. Nothing here removes the
// entry after its run: the program that it runs does.
#include "update_autostart.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

const QString NamePrefix = QStringLiteral("quorvanta-updater-recover-");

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

QString autostartDir()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The base directory rules say a relative path there is to be ignored.
    if (config.isEmpty() || QDir::isRelativePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(config + QStringLiteral("/autostart"));
}

bool hasNoForm(QChar c)
{
    return (c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c.unicode() == 0x7f;
}

// Quoted unless it is made only of characters that no launcher treats specially.
QString quoted(const QString &argument)
{
    static const QString plain = QStringLiteral("/._-+,:=@%");
    bool needsQuotes = argument.isEmpty();
    for (const QChar c : argument) {
        if (c.unicode() >= 0x80 || !(c.isLetterOrNumber() || plain.contains(c)))
            needsQuotes = true;
    }
    if (!needsQuotes)
        return argument;
    QString result = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            result += u'\\';
        result += c;
    }
    return result + u'"';
}

// A string value's own escapes, undone before anything else reads the value.
QString escapedValue(const QString &value)
{
    QString result;
    for (const QChar c : value) {
        if (c == u'\\')
            result += QStringLiteral("\\\\");
        else if (c == u'\n')
            result += QStringLiteral("\\n");
        else if (c == u'\t')
            result += QStringLiteral("\\t");
        else if (c == u'\r')
            result += QStringLiteral("\\r");
        else
            result += c;
    }
    return result;
}

// Only the Exec line knows field codes.
QString execValue(const QStringList &words)
{
    return escapedValue(words.join(u' ').replace(u'%', QStringLiteral("%%")));
}

bool makeDirectory(const QString &dir)
{
    const QFileInfo info(dir);
    if (info.isDir())
        return true;
    if (info.exists() || info.isSymLink())
        return false;
    const QString parent = info.absolutePath();
    if (parent != dir && !makeDirectory(parent))
        return false;
    return QDir().mkdir(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)
            || QFileInfo(dir).isDir();
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

QString UpdateAutostart::entryPath(const QString &key)
{
    return autostartDir() + u'/' + NamePrefix + key + QStringLiteral(".desktop");
}

bool UpdateAutostart::add(const QString &key, const QString &program, const QStringList &arguments,
                          QString &error)
{
    if (!isValidKey(key)) {
        error = QStringLiteral("invalid autostart key: ") + key;
        return false;
    }
    QStringList words{ quoted(program) };
    for (const QString &argument : arguments)
        words << quoted(argument);
    for (const QString &word : std::as_const(words)) {
        for (const QChar c : word) {
            if (hasNoForm(c)) {
                error = QStringLiteral("a control character in the command cannot be written to "
                                       "an autostart entry");
                return false;
            }
        }
    }
    // TryExec lets the session pass over an entry whose program has gone with its backup.
    const QByteArray entry = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Quorvanta update recovery\n"
                             "Exec="
            + execValue(words).toUtf8() + "\nTryExec=" + escapedValue(program).toUtf8()
            + "\nTerminal=false\n";

    const QString dir = autostartDir();
    if (!makeDirectory(dir)) {
        error = QStringLiteral("cannot create the directory ") + dir;
        return false;
    }
    const QString path = entryPath(key);
    // The temporary name does not end in ".desktop", so no session takes it for an entry.
    QTemporaryFile file(dir + QStringLiteral("/.") + NamePrefix + key + QStringLiteral("-XXXXXX"));
    if (!file.open()) {
        error = QStringLiteral("cannot create a file in %1: %2").arg(dir, file.errorString());
        return false;
    }
    const QString temporary = file.fileName();
    if (temporary.isEmpty() || file.write(entry) != entry.size() || !file.flush()
        || ::fsync(file.handle()) != 0) {
        error = QStringLiteral("cannot write %1: %2").arg(temporary, file.errorString());
        return false;
    }
    // A rename replaces whatever has the name, a link too, and never writes where it points.
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData())
        != 0) {
        error = QStringLiteral("cannot rename %1 to %2: %3").arg(temporary, path, systemError(errno));
        return false;
    }
    file.setAutoRemove(false);
    return true;
}

bool UpdateAutostart::remove(const QString &key)
{
    if (!isValidKey(key))
        return true;
    const QString path = entryPath(key);
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    if (info.isDir() && !info.isSymLink())
        return false;
    return QFile::remove(path);
}
