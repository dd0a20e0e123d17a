#ifndef UPDATE_BACKUP_XATTR_H
#define UPDATE_BACKUP_XATTR_H

#include "update_backup_tree.h"

#include <QByteArray>

#include <sys/types.h>

// The extended attributes of one entry on Linux, every namespace the process may read: user.*,
// the POSIX ACLs (system.posix_acl_*), security.capability and, as root, trusted.*. A file system
// without extended attributes has none.
namespace UpdateBackupXattr {

// Where the extended attributes of an entry are read and set: an open file, or a name in an
// open directory.
struct Target
{
    int fd = -1;
    QByteArray path;

    ssize_t list(char *buffer, size_t size) const;
    ssize_t get(const char *name, void *buffer, size_t size) const;
    bool set(const QByteArray &name, const QByteArray &value) const;
    bool remove(const QByteArray &name) const;
};

// "/proc/self/fd/DIR/NAME": the entry name in the directory open as dir, which the l* calls
// reach without following it.
QByteArray inDirectory(int dir, const QByteArray &name);

// All of them, in name order.
bool read(const Target &target, UpdateBackupAttributes &attributes);
// Exactly these: others are removed, changed or missing ones set.
bool write(const Target &target, const UpdateBackupAttributes &attributes);

} // namespace UpdateBackupXattr

#endif // UPDATE_BACKUP_XATTR_H
