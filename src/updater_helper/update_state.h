#ifndef UPDATE_STATE_H
#define UPDATE_STATE_H

#include <QString>

// The updater's private state directory: the installation locks, the journals, the backups and
// the log. It is the user's alone and survives a reboot, unlike a shared temporary directory that
// other users may write and that the system empties at boot. Linux:
// ${XDG_STATE_HOME:-$HOME/.local/state}/quorvanta-updater; Windows:
// %LOCALAPPDATA%\Quorvanta\Updater.
namespace UpdateState {

// Where the state directory of a run for installDir lies: the usual place, or, when that lies
// inside the installation, "quorvanta-updater" in the nearest directory outside it, so that no
// restore ever rolls the updater's own files back. Empty when every directory up to the root lies
// inside. Nothing is created.
QString directory(const QString &installDir);

// Makes dir ready for use: creates it for the user alone (mode 0700; missing parents as usual)
// when it is missing, then checks it as isPrivate does. False with error, a user text naming the
// directory, when it cannot be created or is not private.
bool prepare(const QString &dir, QString &error);

// Whether dir is safe to keep records in: a directory itself, not a link, the user's own and
// writable by nobody else (Windows: owned by the user, no reparse point). Called before each use;
// error is the user text as for prepare.
bool isPrivate(const QString &dir, QString &error);

// Whether files can still be made in dir, asked when making one failed: false, with error, a
// user text naming the directory and the cause, when its file system is mounted read-only or has
// no space or no inodes left. True when neither is the case, so that another cause keeps its own
// text.
bool isWritable(const QString &dir, QString &error);

// The user's home, where the state directory's usual place lies: HOME, or without it (a service,
// a cron job) the account's home from the password database, never the root directory that
// QDir::homePath falls back to. Windows: QDir::homePath.
QString homeDirectory();

} // namespace UpdateState

#endif // UPDATE_STATE_H
