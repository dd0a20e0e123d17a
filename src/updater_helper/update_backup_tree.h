#ifndef UPDATE_BACKUP_TREE_H
#define UPDATE_BACKUP_TREE_H

#include <QAtomicInteger>
#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

// What tells one entry from another and shows that it changed: on POSIX the device, the inode and
// the ctime; on Windows the volume serial, the file index, the last-write and the change time.
struct UpdateBackupIdentity
{
    quint64 volume = 0;
    quint64 index = 0;
    qint64 modified = 0;
    qint64 changed = 0;

    bool sameObject(const UpdateBackupIdentity &other) const
    {
        return volume == other.volume && index == other.index;
    }
    bool operator==(const UpdateBackupIdentity &other) const
    {
        return sameObject(other) && modified == other.modified && changed == other.changed;
    }
};

// An entry as the file system shows it, the entry itself and never what a link points to.
struct UpdateBackupStatus
{
    enum Type { Missing, File, Directory, Link, Other };

    Type type = Missing;
    quint32 mode = 0; // POSIX: the 07777 bits; Windows: the read-only, hidden and system attributes
    quint32 owner = 0;
    quint32 group = 0;
    qint64 size = 0;
    qint64 modified = 0; // POSIX: nanoseconds since 1970; Windows: FILETIME units
    UpdateBackupIdentity identity;
};

// The numbers of the temporary, marked and displaced names that trees working side by side in the
// same directories draw, so that they do not try each other's names first.
using UpdateBackupNames = QAtomicInteger<quint64>;

// One directory tree, reached only through its root: every entry is named by its path relative to
// the root, in the native bytes of the system ("/"-separated; raw bytes on POSIX, WTF-8 on
// Windows), and the empty path names the root itself. No call follows a link below the root, and
// no path length or name is too long or too odd for it. One object is used by one thread at a
// time; threads that work in the same tree each have their own, and share names. The platform
// parts are update_backup_posix.cpp and update_backup_win.cpp.
class UpdateBackupTree
{
public:
    // names may be null: then the tree draws its names alone.
    explicit UpdateBackupTree(const QString &root, UpdateBackupNames *names = nullptr);
    ~UpdateBackupTree();

    UpdateBackupTree(const UpdateBackupTree &) = delete;
    UpdateBackupTree &operator=(const UpdateBackupTree &) = delete;

    // A missing entry, or a missing directory above it, is a success with the type Missing.
    bool status(const QByteArray &path, UpdateBackupStatus &status);
    bool list(const QByteArray &path, QList<QByteArray> &names);
    bool readLink(const QByteArray &path, QByteArray &target);

    // The backup direction: a new file in this tree with the bytes of source's file, made durable
    // by sync() (or per handle where the system has no such call). after is the status of the
    // source's file once it was copied, for the caller to compare with what it saw before.
    bool makeDirectory(const QByteArray &path);
    bool copyFrom(UpdateBackupTree &source, const QByteArray &sourcePath, const QByteArray &path,
                  UpdateBackupStatus &after);

    // The restore direction: a file is made under a temporary name beside path, with the source's
    // bytes and the recorded attributes, and later renamed over whatever file is at path; the
    // caller syncs in between, so that the rename never waits for the data. Its bytes are
    // compared with the source's while both are fresh in memory; identity names the new file,
    // which keeps it through the rename. blocked tells that only the file at path refused to be
    // replaced (on Windows a loaded DLL or a read-only file).
    bool prepareFile(const QByteArray &path, UpdateBackupTree &source, const QByteArray &sourcePath,
                     const UpdateBackupStatus &recorded, QByteArray &temporaryPath,
                     UpdateBackupIdentity &identity);
    bool replace(const QByteArray &temporaryPath, const QByteArray &path, bool &blocked);
    void discard(const QByteArray &temporaryPath);
    // A link is made under a temporary name and renamed over whatever file or link is at path.
    bool putLink(const QByteArray &path, const QByteArray &target, const UpdateBackupStatus &recorded);
    bool putDirectory(const QByteArray &path);
    bool setAttributes(const QByteArray &path, const UpdateBackupStatus &recorded);

    // Moves the entry at path, whatever it is, into displaced under a new name, or, when displaced
    // lies on another file system, to a new marked name beside it; where tells which, as
    // "displaced/NAME" or as the new relative path in this tree.
    bool moveAside(const QByteArray &path, UpdateBackupTree &displaced, QByteArray &where);

    // Gives the file at path a second name in displaced, so that replacing it frees nothing now.
    // False where the system cannot (Windows here, or another file system): nothing was done.
    bool linkAside(const QByteArray &path, UpdateBackupTree &displaced, QByteArray &where);

    bool sync();

    // Removes a whole tree, never following a link in it, with the given number of threads.
    // False when something is left.
    static bool removeAll(const QString &root, int threads = 1);
    // Whether restored entries get their recorded owner back (only root may give files away).
    static bool setsOwners();
    // Whether name is one that putFile and putLink give an entry before it takes its place: what
    // a restore that was killed half way leaves beside the entries it was putting back.
    static bool isTemporaryName(const QByteArray &name);
    // The clock that stamps the identity's times, in their units.
    static qint64 clockNow();
    // The identity of the entry at an ordinary path, its last component not followed.
    static bool identityOf(const QString &path, UpdateBackupIdentity &identity);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

#endif // UPDATE_BACKUP_TREE_H
