#ifndef UPDATE_AUTOSTART_H
#define UPDATE_AUTOSTART_H

#include <QString>
#include <QStringList>

// A one-shot entry that runs a program with its arguments when the user next logs in, so that an
// update killed half way is put back even if nobody starts the client (which may be gone). The
// entry is named by key (letters, digits, '-' and '_'); adding it again replaces it. Whoever it
// runs removes it.
//
// Linux (update_autostart_linux.cpp): an XDG autostart desktop entry
// "quorvanta-updater-recover-<key>.desktop" in $XDG_CONFIG_HOME/autostart (~/.config/autostart).
// Windows (update_autostart_win.cpp): a value under HKCU\...\CurrentVersion\RunOnce, which the
// system deletes before it runs the command.
namespace UpdateAutostart {

// False, with error saying why, when the entry could not be written or the command cannot be
// expressed in it; no entry of key is left half-written then.
bool add(const QString &key, const QString &program, const QStringList &arguments,
         QString &error);

// True when no entry of key is left, also when there was none.
bool remove(const QString &key);

// Linux: the desktop entry's path. Windows: the RunOnce value's name.
QString entryPath(const QString &key);

// Where add() writes an entry under a temporary name first, and the name filter that such names
// match, for the sweep of what a killed add() left; empty where add() makes no temporary file
// (Windows).
QString temporaryDirectory();
QString temporaryNameFilter();

} // namespace UpdateAutostart

#endif // UPDATE_AUTOSTART_H
