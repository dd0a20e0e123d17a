#ifndef UPDATE_BACKUP_MANIFEST_H
#define UPDATE_BACKUP_MANIFEST_H

#include "update_backup_tree.h"

#include <QByteArray>
#include <QList>
#include <QString>

// One entry of the installation as the backup found it: its path relative to the installation
// (empty for the installation directory itself), a link's target, what it looked like and its
// extended attributes.
struct UpdateBackupEntry
{
    QByteArray path;
    QByteArray target;
    UpdateBackupStatus status;
    UpdateBackupAttributes attributes;
};

// What a backup holds, in two files of the backup directory: "attributes", the extended
// attributes of the entries that have any, and, written last, "manifest": a backup directory
// with its manifest is complete. One line per entry or attribute, every name and value
// percent-encoded, so that any byte survives. Each file's first line gives its number of lines and
// the length of its longest, its last line the number again: a file is read only when it is a
// regular file of this user's, and only as far as those numbers allow.
namespace UpdateBackupManifest {

// time is the backup's own time, in the units of UpdateBackupTree::clockNow().
bool write(const QString &backupDir, const QString &root, qint64 time,
           const QList<UpdateBackupEntry> &entries);
// False for anything but a complete, well-formed manifest; no path in it can leave the root.
bool read(const QString &backupDir, QString &root, qint64 &time, QList<UpdateBackupEntry> &entries);
// The installation directory that the manifest at fileName records, from its first lines alone:
// at most 64 KiB are read, never through a link, from a FIFO or from a file that is not this
// user's alone, whatever the manifest holds after them.
bool readRoot(const QString &fileName, QString &root);

// The longest line a reader takes: beyond any path, link target or attribute value (64 KiB)
// that a system gives, percent-encoded.
constexpr qsizetype MaxLineLength = 0x100000;

} // namespace UpdateBackupManifest

#endif // UPDATE_BACKUP_MANIFEST_H
