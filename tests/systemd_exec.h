#ifndef SYSTEMD_EXEC_H
#define SYSTEMD_EXEC_H

// Reads a unit file's ExecStart line back into the program and its arguments the way systemd
// does, strictly: first the specifiers (only "%%" is expected), then the words with their quotes
// and C escapes. What systemd would only warn about and pass on changed (an unknown escape), or
// read otherwise than a shell would (environment variables without the ':' prefix, a second
// command after a lone ';'), fails with a reason.
#include "desktop_entry.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace SystemdExec {

// One C escape after the backslash at i; i ends on its last character.
inline bool unescapeOne(const QString &line, qsizetype &i, QString &word, QString &error)
{
    if (++i == line.size()) {
        error = QStringLiteral("a backslash ends the line");
        return false;
    }
    const QChar c = line.at(i);
    static const QString simple = QStringLiteral("abfnrtvs\\\"'");
    static const QString meant = QStringLiteral("\a\b\f\n\r\t\v \\\"'");
    if (simple.contains(c)) {
        word += meant.at(simple.indexOf(c));
        return true;
    }
    // \xHH, \uHHHH, \UHHHHHHHH, and octal \NNN, whose first digit is the one at i.
    const qsizetype octal = c >= u'0' && c <= u'7' ? 1 : 0;
    const int digits = octal ? 3 : c == u'x' ? 2 : c == u'u' ? 4 : c == u'U' ? 8 : 0;
    bool ok = digits > 0 && i - octal + digits < line.size();
    const char32_t code = ok ? line.mid(i + 1 - octal, digits).toUInt(&ok, octal ? 8 : 16) : 0;
    if (!ok || code == 0) {
        error = QStringLiteral("unknown escape \\") + c;
        return false;
    }
    i += digits - octal;
    // \x and octal escapes are bytes; UTF-8 text never needs them here.
    if (digits <= 3 && code >= 0x80) {
        error = QStringLiteral("a byte escape \\%1").arg(c);
        return false;
    }
    word += QString::fromUcs4(&code, 1);
    return true;
}

inline bool splitWords(const QString &line, QStringList &words, QString &error)
{
    qsizetype i = 0;
    while (i < line.size()) {
        if (line.at(i) == u' ' || line.at(i) == u'\t') {
            ++i;
            continue;
        }
        QString word;
        const QChar quote = line.at(i) == u'"' || line.at(i) == u'\'' ? line.at(i) : QChar();
        if (!quote.isNull())
            ++i;
        for (;; ++i) {
            if (i == line.size()) {
                if (!quote.isNull()) {
                    error = QStringLiteral("a quote is not closed");
                    return false;
                }
                break;
            }
            const QChar c = line.at(i);
            if (quote.isNull() && (c == u' ' || c == u'\t'))
                break;
            if (c == quote) {
                ++i;
                if (i < line.size() && line.at(i) != u' ' && line.at(i) != u'\t') {
                    error = QStringLiteral("a quoted word goes on after its quote at %1").arg(i);
                    return false;
                }
                break;
            }
            if (quote.isNull() && (c == u'"' || c == u'\'')) {
                error = QStringLiteral("a quote inside a word at %1").arg(i);
                return false;
            }
            if (c == u'\\') {
                if (!unescapeOne(line, i, word, error))
                    return false;
            } else {
                word += c;
            }
        }
        if (quote.isNull() && word == QLatin1String(";")) {
            error = QStringLiteral("a second command");
            return false;
        }
        words << word;
    }
    return true;
}

// The program and arguments of the [Service] group's ExecStart line.
inline bool execStart(const QByteArray &unit, QStringList &words, QString &error)
{
    QString value;
    bool inService = false;
    for (const QByteArray &line : unit.split('\n')) {
        if (line.startsWith('['))
            inService = line.trimmed() == "[Service]";
        else if (inService && line.startsWith("ExecStart="))
            value = QString::fromUtf8(line.mid(10)).trimmed();
    }
    if (value.isEmpty()) {
        error = QStringLiteral("no ExecStart line");
        return false;
    }
    // The prefixes: '@', '-', '+', '!', and ':' that turns the expansion of $VARIABLES off.
    qsizetype start = 0;
    bool literal = false;
    while (start < value.size() && QStringLiteral("@-:+!").contains(value.at(start)))
        literal |= value.at(start++) == u':';
    if (!literal && value.contains(u'$')) {
        error = QStringLiteral("'$' without the ':' prefix");
        return false;
    }
    QString expanded;
    words.clear();
    // Specifiers are written as desktop entries write field codes: "%%" for '%'.
    return DesktopEntry::expandFieldCodes(value.mid(start), expanded, error)
            && splitWords(expanded, words, error);
}

} // namespace SystemdExec

#endif // SYSTEMD_EXEC_H
