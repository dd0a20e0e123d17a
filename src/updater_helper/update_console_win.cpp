// Windows part of UpdateConsole. The updater is a GUI program: started from cmd.exe it gets no
// console and no standard handles, so what it prints would go nowhere, and Qt's parser shows a
// message box instead, unless the process has a console window or handles of its own.
#include "update_console.h"

#include <cstdio>

#include <windows.h>
#include <shellapi.h>

QStringList UpdateConsole::arguments(int, char **)
{
    QStringList result;
    int count = 0;
    wchar_t **arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!arguments)
        return result;
    result.reserve(count);
    for (int i = 0; i < count; ++i)
        result.append(QString::fromWCharArray(arguments[i]));
    ::LocalFree(arguments);
    return result;
}

void UpdateConsole::attachToParent()
{
    // Handles given at the start (a redirection, a test's pipes) are where the text belongs
    // already; Qt's parser prints to them, as it does with a console window.
    STARTUPINFOW startup;
    startup.cb = sizeof startup;
    ::GetStartupInfoW(&startup);
    if (::GetConsoleWindow() || (startup.dwFlags & STARTF_USESTDHANDLES) != 0)
        return;
    // No console to attach to: the parser's message box is the only way left to be seen.
    if (!::AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    std::freopen("CONOUT$", "w", stdout);
    std::freopen("CONOUT$", "w", stderr);
}
