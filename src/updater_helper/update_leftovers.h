#ifndef UPDATE_LEFTOVERS_H
#define UPDATE_LEFTOVERS_H

#include <QLockFile>
#include <QString>
#include <QStringList>

#include <memory>

// What an updater that died leaves in the directory of its own files: its maintenance tool's
// cache and its backup. Each such directory has a lock file beside it, named after it with
// ".lock", that its owner holds for as long as it uses the directory; QLockFile frees it only when
// that process no longer runs. A directory without its lock, or a lock without content, is what a
// kill between two steps of its owner leaves; it goes once it is abandoned (see the .cpp file).
//
// Older updaters kept their lock, journal, cache and backups in the temporary directory, keyed on
// the SHA-256 of the installation's case-folded canonical path. What they left there is taken
// over only when it is this user's own; anything else there is left alone and logged, since
// another user may have planted it.
namespace UpdateLeftovers {

// The lock beside dir, held when it could be taken; the directory goes first, then the lock.
std::unique_ptr<QLockFile> claim(const QString &dir);

// Removes, in ownFilesDir, the cache directories and the incomplete backups of dead owners, and
// the complete backups of installDir that they left, but never the one that a journal names
// (keptBackup): only a journal's backup may hold the installation as it was before a tool ran.
// Only directories and locks of this user's that nobody else may write are looked into, and of a
// complete backup only the head of its manifest is read, to learn its installation (by identity);
// links are never followed. A record of installDir's that a killed updater left half written under
// its temporary name goes too, so the caller holds installDir's lock. The names removed are
// appended to removed, and a line for each entry left alone because it is not the user's own to
// log (at most a few, then their count).
void sweep(const QString &ownFilesDir, const QString &installDir, const QString &keptBackup,
           QStringList &removed, QStringList &log);

// Removes what a killed updater left under a temporary name of its own once it is abandoned:
// UpdateFile::writeRecord's beside handoffFile (when not empty) and UpdateAutostart::add's in the
// login entries' directory. Updaters of other installations may share both places, so only the
// abandoned ones go. Only regular files of this user's that nobody else may write are removed;
// their paths are appended to removed.
void sweepTemporaries(const QString &handoffFile, QStringList &removed);

// Where an older updater kept the file of installDir with suffix (".lock", ".journal") in
// tempDir.
QString legacyPath(const QString &tempDir, const QString &installDir, const QString &suffix);

// The journal an older updater of installDir left in tempDir, when there is one and it is the
// user's own; empty otherwise, with a line for log when one is there but is not.
QString legacyJournal(const QString &tempDir, const QString &installDir, QStringList &log);

// Takes over the lock an older updater of installDir left in tempDir, when it is the user's own:
// held for the run, so that no older updater starts on the installation meanwhile. busy is set
// when an older updater still holds it. Null when there is none to take; a lock that is not the
// user's own is left alone, with a line for log.
std::unique_ptr<QLockFile> legacyLock(const QString &tempDir, const QString &installDir, bool &busy,
                                      QStringList &log);

} // namespace UpdateLeftovers

#endif // UPDATE_LEFTOVERS_H
