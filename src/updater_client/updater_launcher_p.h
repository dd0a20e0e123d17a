#ifndef UPDATER_LAUNCHER_P_H
#define UPDATER_LAUNCHER_P_H

#include <QByteArray>
#include <QString>

// The handoff file's place and reads, the parts of the library that differ by platform
// (updater_launcher_posix.cpp, updater_launcher_win.cpp). Nothing here follows a link at the
// file's name or waits on a FIFO, and nothing reads more than a record can hold.
namespace UpdaterHandoff {

// No record of the updater comes near this; anything longer is not one.
constexpr qint64 MaxRecordSize = 64 * 1024;

enum class Read {
    None,     // nothing there, or not a regular file of the user's own
    Record,   // record holds the file's bytes
    Oversized // longer than MaxRecordSize
};

// Reads the record at path, opened without following a link and without blocking; a file longer
// than limit is Oversized.
Read readRecord(const QString &path, QByteArray &record, qint64 limit = MaxRecordSize);

// The updater's private state directory, where it keeps the journal of an update in progress.
QString stateDirectory();

enum class Place {
    Private,
    Missing,          // no directory at the file's place
    OthersMayWrite,   // the directory is writable by others (a group of others' included)
    ForeignDirectory, // the directory is another user's
    ForeignFile,      // the entry at the file's name is another user's
    OutsideProfile,   // (Windows) the directory is not inside the user's profile
    Unknown           // the directory could not be examined; systemError says why
};

// Whether handoffFile lies where only this user can put or replace entries.
Place checkPlace(const QString &handoffFile, QString &systemError);

} // namespace UpdaterHandoff

#endif // UPDATER_LAUNCHER_P_H
