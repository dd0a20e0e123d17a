#ifndef UPDATE_FILE_H
#define UPDATE_FILE_H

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

} // namespace UpdateFile

#endif // UPDATE_FILE_H
