#ifndef UPDATE_FILE_H
#define UPDATE_FILE_H

#include <QByteArray>
#include <QFile>
#include <QString>

// Opening files whose names other programs can take first: the log in a temporary directory that
// other users may write, and the maintenance tool's "components.xml". Nothing here follows a
// symbolic link at the name or waits on a FIFO or a device, and nothing writes into an entry that
// is refused. Each function opens file on success and leaves it closed otherwise.
namespace UpdateFile {

// An existing regular file, read-only.
bool openForReading(QFile &file, const QString &path);

// An existing regular file of this user's that nobody else may write and that has no other name,
// read-only: a record that the updater acts on, in a directory that others may write.
bool openOwnForReading(QFile &file, const QString &path);

// A file of this user's alone, emptied for writing: created with mode 0600 when nothing is at
// path; an existing entry is taken only when it is a regular file owned by this user that nobody
// else may write and that has no other name.
bool openPrivate(QFile &file, const QString &path);

// A new file of this user's alone from templatePath ("XXXXXX" is replaced, as QTemporaryFile
// does), kept after the program ends; path receives its name.
bool createPrivate(QFile &file, const QString &templatePath, QString &path);

// Whether the entry at path itself, not what a link there names, is a directory (or, with
// directory false, a regular file) of this user's that nobody else may write: what the updater
// may look into, take over or remove in a directory that others may write.
bool isOwnEntry(const QString &path, bool directory);

// Records that the next updater acts on, in the updater's private directory. A record is
// replaced whole: data goes into a new file of this user's alone, created exclusively under a
// temporary name beside path and never through a link, is synced to disk and then renamed over
// path. A failure leaves path as it was; error says why.
bool writeRecord(const QString &path, const QByteArray &data, QString &error);

// Removes the record at path and puts its removal on the disk with the directory, so that a power
// cut cannot bring it back. True when nothing is at path afterwards and the directory is synced.
bool removeRecord(const QString &path);

// Puts file's data on the disk on a thread of the global pool, without waiting for it: the log,
// which a power cut must not take back to an empty or half-written file, written by a thread
// that never waits for the disk.
void syncDataSoon(QFile &file);

// The whole record at path, when it is a regular file of this user's that nobody else may write,
// that has no other name and that holds at most maxSize bytes. Opening it neither follows a link
// nor waits on a FIFO, and no more than maxSize + 1 bytes are ever read, whatever the file holds.
bool readRecord(const QString &path, qint64 maxSize, QByteArray &data, QString &error);

// The first size bytes (fewer when the file is shorter) of a record that passes the same checks,
// for a caller that needs only its head.
bool readRecordStart(const QString &path, qint64 size, QByteArray &data, QString &error);

// Sets the modification time of the record at path to now, without rewriting it: the mark of a
// run that is still alive. The same checks as readRecord; false when the entry fails them or the
// time cannot be set.
bool touchRecord(const QString &path);

} // namespace UpdateFile

#endif // UPDATE_FILE_H
