#ifndef UPDATE_SELF_COPY_H
#define UPDATE_SELF_COPY_H

#include <QString>

// A copy of the running updater that runs without the installation, which may hold the updater
// and which the maintenance tool deletes before it unpacks the new version: a recovery started
// at the next login runs this copy.
//
// Linux (update_self_copy_linux.cpp): the executable that runs, with its mode; the Qt libraries
// and plugins are the system's and stay where they are.
// Windows (update_self_copy_win.cpp): the executable and every DLL that the process has loaded
// that is not the system's own, plugins in the subfolders Qt looks in (platforms/, styles/).
namespace UpdateSelfCopy {

// Puts the copy into dir (made when missing, on Linux for the owner alone; its parent must
// exist), replacing an earlier copy file by file; program receives the copied executable's path
// in Qt's form. False, with error saying why, when a file could not be copied; what was copied
// stays then.
bool create(const QString &dir, QString &program, QString &error);

} // namespace UpdateSelfCopy

#endif // UPDATE_SELF_COPY_H
