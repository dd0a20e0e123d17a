// Windows part of UpdateConsole. The updater is a GUI program: started from cmd.exe it gets no
// console and no standard handles, so what it prints would go nowhere, and Qt's parser shows a
// message box instead, unless the process has a console window or handles of its own. Attached
// to the parent's console, the text is written with WriteConsoleW: the C runtime's stdout of a
// GUI program has no descriptor, and Wine's freopen cannot give it one.
#include "update_console.h"

#include <windows.h>

namespace {

HANDLE attachedConsole = INVALID_HANDLE_VALUE;

} // namespace

bool UpdateConsole::attachToParent()
{
    // Handles given at the start (a redirection, a test's pipes) are where the text belongs
    // already; Qt's parser prints to them, as it does with a console window.
    STARTUPINFOW startup;
    startup.cb = sizeof startup;
    ::GetStartupInfoW(&startup);
    if (::GetConsoleWindow() || (startup.dwFlags & STARTF_USESTDHANDLES) != 0)
        return false;
    // No console to attach to: the parser's message box is the only way left to be seen.
    if (!::AttachConsole(ATTACH_PARENT_PROCESS))
        return false;
    attachedConsole = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
    if (attachedConsole == INVALID_HANDLE_VALUE) {
        ::FreeConsole();
        return false;
    }
    return true;
}

void UpdateConsole::print(const QString &text)
{
    // cmd.exe has shown its prompt already: the text starts on a line of its own.
    const QString line = QLatin1Char('\n') + text;
    DWORD written = 0;
    ::WriteConsoleW(attachedConsole, reinterpret_cast<const wchar_t *>(line.utf16()),
                    DWORD(line.size()), &written, nullptr);
}
