#ifndef UPDATE_IDENTITY_H
#define UPDATE_IDENTITY_H

#include <QString>

// Which directory an installation is, whatever its path's spelling: the file system's own numbers
// for it (the device and the inode on POSIX, the volume serial number and the file index on
// Windows), taken once at the start of a run. Every spelling of one directory, a link to it or a
// bind mount of it has one key; two directories have two, also when their names differ only in
// letter case on a file system that tells case apart.
namespace UpdateIdentity {

// The numbers behind a key, and the directory's birth time where the file system keeps one: a
// directory made anew can get the number of one deleted before it, but never its birth time.
struct Numbers
{
    quint64 volume = 0;
    quint64 index = 0;
    // POSIX: nanoseconds since the epoch (statx); Windows: the creation time in 100 ns units since
    // 1601. 0 when the file system keeps none.
    qint64 birth = 0;
};

// The numbers of the directory at dir, following links. False, with error saying why, when dir is
// not a directory that can be looked at.
bool numbers(const QString &dir, Numbers &numbers, QString &error);

// The key of the directory at dir, following links: 64 lowercase hexadecimal digits. Empty, with
// error saying why, when dir is not a directory that can be looked at.
QString key(const QString &dir, QString &error);

// The key of the directory with these numbers: the SHA-256 of a fixed text that holds them.
QString keyOf(quint64 volume, quint64 index);

} // namespace UpdateIdentity

#endif // UPDATE_IDENTITY_H
