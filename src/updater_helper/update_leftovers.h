#ifndef UPDATE_LEFTOVERS_H
#define UPDATE_LEFTOVERS_H

#include <QLockFile>
#include <QString>
#include <QStringList>

#include <memory>

// What an updater that died leaves in the directory of its own files: its maintenance tool's
// cache and its backup. Each such directory has a lock file beside it, named after it with
// ".lock", that its owner holds for as long as it uses the directory; QLockFile frees it only when
// that process no longer runs. A directory without one is left alone, since nothing proves that
// its owner is dead.
namespace UpdateLeftovers {

// The lock beside dir, held when it could be taken; the directory goes first, then the lock.
std::unique_ptr<QLockFile> claim(const QString &dir);

// Removes, in ownFilesDir, the cache directories and the incomplete backups of dead owners, and
// the complete backups of installDir that they left, but never the one that a journal names
// (keptBackup): only a journal's backup may hold the installation as it was before a tool ran.
// Links are never followed. The names removed are appended to removed.
void sweep(const QString &ownFilesDir, const QString &installDir, const QString &keptBackup,
           QStringList &removed);

} // namespace UpdateLeftovers

#endif // UPDATE_LEFTOVERS_H
