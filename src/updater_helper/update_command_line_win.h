#ifndef UPDATE_COMMAND_LINE_WIN_H
#define UPDATE_COMMAND_LINE_WIN_H

#include <QDir>
#include <QString>
#include <QStringList>

// Windows command lines, split again by CommandLineToArgvW and the C runtime, which is how Qt
// builds a program's argument list.
namespace UpdateCommandLine {

// One argument, quoted only where it has to be.
inline QString quoted(const QString &argument)
{
    bool needsQuotes = argument.isEmpty();
    for (const QChar c : argument) {
        if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'"')
            needsQuotes = true;
    }
    if (!needsQuotes)
        return argument;
    QString result = QStringLiteral("\"");
    qsizetype backslashes = 0;
    for (const QChar c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count double only before a quote, which itself takes one more.
        if (c == u'"')
            result += QString(backslashes * 2 + 1, u'\\');
        else
            result += QString(backslashes, u'\\');
        result += c;
        backslashes = 0;
    }
    result += QString(backslashes * 2, u'\\');
    return result + u'"';
}

// The program in plain quotes, since the first word knows no escapes (a program's path cannot hold
// a quote), then the arguments.
inline QString join(const QString &program, const QStringList &arguments)
{
    QStringList words{ u'"' + QDir::toNativeSeparators(program) + u'"' };
    for (const QString &argument : arguments)
        words << quoted(argument);
    return words.join(u' ');
}

} // namespace UpdateCommandLine

#endif // UPDATE_COMMAND_LINE_WIN_H
