#ifndef UPDATE_CONSOLE_H
#define UPDATE_CONSOLE_H

#include <QString>

// The console that the help, the version and a rejected command line are printed to, before the
// GUI application exists (update_console_posix.cpp, update_console_win.cpp).
namespace UpdateConsole {

// Whether the program is to write its text itself, with print(), to the console it was started
// from. On Windows a GUI program started from a console has none of its own and no standard
// handles: it attaches to its parent's console. Started with handles of its own (redirected) or
// without a console, and elsewhere, where the standard streams lead there already, it is false,
// and Qt's command-line parser prints (or on Windows shows its message box) as usual.
bool attachToParent();

// Writes text to the console that attachToParent() attached.
void print(const QString &text);

} // namespace UpdateConsole

#endif // UPDATE_CONSOLE_H
