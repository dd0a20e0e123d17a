#ifndef DESKTOP_ENTRY_H
#define DESKTOP_ENTRY_H

// Reads a desktop entry's Exec line back into the program and its arguments, the way a session
// launcher does at login, strictly: first the string value's escapes, then the field codes (only
// "%%" is expected), then the quoting. Anything the rules do not allow (an unknown escape, a field
// code, a reserved character outside quotes, a quote inside a word) fails with a reason, so that
// an entry that only some launchers would read as meant does not pass.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace DesktopEntry {

// The value of key in the [Desktop Entry] group, empty when there is none.
inline QString value(const QByteArray &file, const QByteArray &key)
{
    bool inGroup = false;
    for (const QByteArray &line : file.split('\n')) {
        if (line.startsWith('[')) {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (inGroup && equals > 0 && line.left(equals).trimmed() == key)
            return QString::fromUtf8(line.mid(equals + 1)).trimmed();
    }
    return QString();
}

inline bool unescapeString(const QString &value, QString &result, QString &error)
{
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value.at(i) != u'\\') {
            result += value.at(i);
            continue;
        }
        if (++i == value.size()) {
            error = QStringLiteral("a backslash ends the value");
            return false;
        }
        switch (value.at(i).unicode()) {
        case 's': result += u' '; break;
        case 'n': result += u'\n'; break;
        case 't': result += u'\t'; break;
        case 'r': result += u'\r'; break;
        case '\\': result += u'\\'; break;
        default:
            error = QStringLiteral("unknown escape \\") + value.at(i);
            return false;
        }
    }
    return true;
}

inline bool expandFieldCodes(const QString &value, QString &result, QString &error)
{
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value.at(i) != u'%') {
            result += value.at(i);
            continue;
        }
        if (i + 1 == value.size() || value.at(i + 1) != u'%') {
            error = QStringLiteral("a field code at %1").arg(i);
            return false;
        }
        result += u'%';
        ++i;
    }
    return true;
}

inline bool splitQuoted(const QString &line, QStringList &words, QString &error)
{
    static const QString reserved = QStringLiteral("\t\n\"'\\><~|&;$*?#()`");
    qsizetype i = 0;
    while (i < line.size()) {
        if (line.at(i) == u' ') {
            ++i;
            continue;
        }
        QString word;
        if (line.at(i) == u'"') {
            for (++i;; ++i) {
                if (i == line.size()) {
                    error = QStringLiteral("a quote is not closed");
                    return false;
                }
                const QChar c = line.at(i);
                if (c == u'"')
                    break;
                if (c == u'\\') {
                    if (i + 1 == line.size() || !QStringLiteral("\"`$\\").contains(line.at(i + 1))) {
                        error = QStringLiteral("a backslash escapes nothing in quotes at %1").arg(i);
                        return false;
                    }
                    ++i;
                    word += line.at(i);
                } else if (c == u'`' || c == u'$') {
                    error = QStringLiteral("an unescaped %1 in quotes").arg(c);
                    return false;
                } else {
                    word += c;
                }
            }
            ++i;
            if (i < line.size() && line.at(i) != u' ') {
                error = QStringLiteral("a quoted argument goes on after its quote at %1").arg(i);
                return false;
            }
        } else {
            for (; i < line.size() && line.at(i) != u' '; ++i) {
                if (reserved.contains(line.at(i))) {
                    error = QStringLiteral("a reserved character %1 outside quotes").arg(line.at(i));
                    return false;
                }
                word += line.at(i);
            }
        }
        words << word;
    }
    return true;
}

// The program and its arguments that the entry's Exec line runs.
inline bool execArguments(const QByteArray &file, QStringList &words, QString &error)
{
    const QString exec = value(file, "Exec");
    QString unescaped;
    QString expanded;
    if (exec.isEmpty()) {
        error = QStringLiteral("no Exec line");
        return false;
    }
    words.clear();
    return unescapeString(exec, unescaped, error) && expandFieldCodes(unescaped, expanded, error)
            && splitQuoted(expanded, words, error);
}

} // namespace DesktopEntry

#endif // DESKTOP_ENTRY_H
