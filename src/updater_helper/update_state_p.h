#ifndef UPDATE_STATE_P_H
#define UPDATE_STATE_P_H

#include <QString>

// What each platform's file (update_state_posix.cpp, update_state_win.cpp) gives UpdateState.
namespace UpdateStatePlatform {

enum class Check { Private, Missing, Unsafe, Unreadable };
enum class Space { Writable, ReadOnly, Full };

// The usual state directory of this user; empty when the system names none.
QString usualDirectory();
// The name of the state directory when it must move out of the installation.
QString fallbackName();
// Creates the last component of dir for the user alone; its parent exists.
bool createDirectory(const QString &dir);
Check check(const QString &dir);
// What the file system of dir allows; Writable also when that cannot be told.
Space space(const QString &dir);

} // namespace UpdateStatePlatform

#endif // UPDATE_STATE_P_H
