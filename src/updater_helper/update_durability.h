#ifndef UPDATE_DURABILITY_H
#define UPDATE_DURABILITY_H

#include <QString>
#include <QStringList>

// The barrier before the updater gives up a way back: what the maintenance tool or a restore
// wrote into the installation may sit in the page cache for half a minute, while removing the
// journal and the backup takes a moment. Each flush puts it on the disk first. Linux syncs the
// installation's file system (syncfs) and every other one mounted inside it; Windows flushes
// every file and directory of the installation that is not as the backup's manifest recorded it
// (update_durability_linux.cpp, update_durability_win.cpp). Blocking; run it off the window's
// thread.
namespace UpdateDurability {

// Everything below installDir, and in each of alsoDirs (what a restore kept outside it), is on
// the disk. backupDir is the complete backup of installDir, whose manifest tells what the update
// left untouched. False, with error naming what failed, when anything may not have reached it.
// flushed, when given, receives how many file systems (Linux) or entries (Windows) were flushed:
// where a test cannot watch the disk, what shows that the right ones were.
bool flush(const QString &installDir, const QString &backupDir, const QStringList &alsoDirs,
           QString &error, int *flushed = nullptr);

} // namespace UpdateDurability

#endif // UPDATE_DURABILITY_H
