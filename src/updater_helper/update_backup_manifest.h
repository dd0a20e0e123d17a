#ifndef UPDATE_BACKUP_MANIFEST_H
#define UPDATE_BACKUP_MANIFEST_H

#include "update_backup_tree.h"

#include <QByteArray>
#include <QList>
#include <QString>

// One entry of the installation as the backup found it: its path relative to the installation
// (empty for the installation directory itself), a link's target, and what it looked like.
struct UpdateBackupEntry
{
    QByteArray path;
    QByteArray target;
    UpdateBackupStatus status;
};

// The list of everything a backup holds, written last into the backup directory: a backup
// directory with its manifest is complete. One line per entry, every name percent-encoded, so
// that any byte of a name survives; the last line gives the number of entries.
namespace UpdateBackupManifest {

bool write(const QString &fileName, const QString &root, const QList<UpdateBackupEntry> &entries);
// False for anything but a complete, well-formed manifest; no path in it can leave the root.
bool read(const QString &fileName, QString &root, QList<UpdateBackupEntry> &entries);
// The installation directory that the manifest at fileName records, from its first lines alone:
// at most 64 KiB are read, never through a link, from a FIFO or from a file that is not this
// user's alone, whatever the manifest holds after them.
bool readRoot(const QString &fileName, QString &root);

} // namespace UpdateBackupManifest

#endif // UPDATE_BACKUP_MANIFEST_H
