// POSIX part of UpdateConsole: argv is what the program was given, and its streams are its console.
#include "update_console.h"

#include <cstdio>

QStringList UpdateConsole::arguments(int argc, char **argv)
{
    QStringList result;
    result.reserve(argc);
    for (int i = 0; i < argc; ++i)
        result.append(QString::fromLocal8Bit(argv[i]));
    return result;
}

bool UpdateConsole::attachToParent()
{
    return false;
}

void UpdateConsole::print(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
}
