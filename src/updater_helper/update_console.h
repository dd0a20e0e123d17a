#ifndef UPDATE_CONSOLE_H
#define UPDATE_CONSOLE_H

#include <QStringList>

// What the program needs of the command line and the console before any application object
// exists: the help, the version and a rejected command line are answered then, so that they work
// without a display (update_console_posix.cpp, update_console_win.cpp).
namespace UpdateConsole {

// The program's arguments as Qt decodes them: from argv in the locale's encoding on POSIX, from
// the wide command line on Windows, where argv holds the ANSI code page's lossy copy.
QStringList arguments(int argc, char **argv);

// Makes the text about to be printed reach the console the program was started from. On Windows,
// a GUI program started from a console has none of its own and no standard handles: it attaches
// to its parent's console, so that Qt's command-line parser prints there instead of showing a
// message box; started with handles of its own (redirected) or without a console, nothing
// changes. Elsewhere the standard streams already lead there.
void attachToParent();

} // namespace UpdateConsole

#endif // UPDATE_CONSOLE_H
