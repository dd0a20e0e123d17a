// Linux part of UpdateAutostart: an XDG autostart desktop entry, which the session (GNOME, KDE,
// Xfce, systemd's autostart generator, dex) runs at login. The launchers agree only on a small
// part of the Exec syntax: GLib and systemd look for the program under its path before they
// expand "%%", systemd refuses a program path with a quote or a backslash and turns '$' and '`'
// into escapes that it does not know, dex undoes no string escapes, and systemd expands a leading
// '~'. A command whose words avoid all of that is written as it is, each word with a blank in
// double quotes. Any other command runs as a small shell script whose text is given in base64,
// whose alphabet every launcher passes through untouched; the script checks that the program is
// still there, which TryExec does for the plain form. Other control characters than tab, line
// feed and carriage return are refused. Nothing here removes the entry after its run: the program
// that it runs does.
#include "update_autostart.h"

#include "update_state.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <algorithm>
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
        config = UpdateState::homeDirectory() + QStringLiteral("/.config");
    return QDir::cleanPath(config + QStringLiteral("/autostart"));
}

bool hasNoForm(QChar c)
{
    return (c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c.unicode() == 0x7f;
}

// A word that every launcher reads back as written, in double quotes where it has a blank.
bool isPlain(const QString &word)
{
    static const QString special = QStringLiteral("\"'\\$`%");
    if (word.isEmpty() || word.startsWith(u'~'))
        return false;
    for (const QChar c : word) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || special.contains(c))
            return false;
    }
    return true;
}

QString quotedIfNeeded(const QString &word)
{
    static const QString bare = QStringLiteral("/._-+,:=@");
    for (const QChar c : word) {
        if (c.unicode() >= 0x80 || !(c.isLetterOrNumber() || bare.contains(c)))
            return u'"' + word + u'"';
    }
    return word;
}

QString shellQuoted(const QString &word)
{
    return u'\'' + QString(word).replace(u'\'', QStringLiteral("'\\''")) + u'\'';
}

// The script's text never reaches a launcher's parser: only "sh", "-c" and a line of base64 do.
QString shellExec(const QStringList &words)
{
    QStringList quotedWords;
    for (const QString &word : words)
        quotedWords << shellQuoted(word);
    const QString script = QStringLiteral("test -x %1 && exec %2\n")
                                   .arg(quotedWords.first(), quotedWords.join(u' '));
    return QStringLiteral("/bin/sh -c \"echo %1 | base64 -d | /bin/sh\"")
            .arg(QString::fromLatin1(script.toUtf8().toBase64()));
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

QString UpdateAutostart::temporaryDirectory()
{
    return autostartDir();
}

QString UpdateAutostart::temporaryNameFilter()
{
    return u'.' + NamePrefix + QStringLiteral("*-??????");
}

bool UpdateAutostart::add(const QString &key, const QString &program, const QStringList &arguments,
                          QString &error)
{
    if (!isValidKey(key)) {
        error = QStringLiteral("invalid autostart key: ") + key;
        return false;
    }
    const QStringList words = QStringList{ program } + arguments;
    for (const QString &word : words) {
        for (const QChar c : word) {
            if (hasNoForm(c)) {
                error = QStringLiteral("a control character in the command cannot be written to "
                                       "an autostart entry");
                return false;
            }
        }
    }
    QByteArray command;
    if (std::all_of(words.cbegin(), words.cend(), isPlain)) {
        QStringList quotedWords;
        for (const QString &word : words)
            quotedWords << quotedIfNeeded(word);
        // TryExec lets the session pass over an entry whose program has gone with its backup.
        command = "Exec=" + quotedWords.join(u' ').toUtf8() + "\nTryExec=" + program.toUtf8();
    } else {
        command = "Exec=" + shellExec(words).toUtf8();
    }
    const QByteArray entry = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Quorvanta update recovery\n"
            + command + "\nTerminal=false\n";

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
