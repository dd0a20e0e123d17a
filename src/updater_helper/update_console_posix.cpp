// POSIX part of UpdateConsole: the standard streams lead to the console already.
#include "update_console.h"

#include <cstdio>

bool UpdateConsole::attachToParent()
{
    return false;
}

void UpdateConsole::print(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
}
