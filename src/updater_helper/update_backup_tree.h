#ifndef UPDATE_BACKUP_TREE_H
#define UPDATE_BACKUP_TREE_H

#include <QAtomicInteger>
#include <QByteArray>
#include <QList>
#include <QPair>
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

// The extended attributes of an entry (POSIX: every namespace the process may read, ACLs and
// capabilities included), as name and value, in name order. Windows keeps none here: its
// attributes are the mode, and the copy carries the alternate data streams.
using UpdateBackupAttributes = QList<QPair<QByteArray, QByteArray>>;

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
    bool attributes(const QByteArray &path, UpdateBackupAttributes &attributes);
    // Gives the entry at path exactly these extended attributes, removing any other.
    bool setExtendedAttributes(const QByteArray &path, const UpdateBackupAttributes &attributes);
    // Whether the file at path holds size bytes, the same as source's file.
    bool sameContent(const QByteArray &path, UpdateBackupTree &source, const QByteArray &sourcePath,
                     qint64 size);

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
                     const UpdateBackupStatus &recorded, const UpdateBackupAttributes &attributes,
                     QByteArray &temporaryPath, UpdateBackupIdentity &identity);
    bool replace(const QByteArray &temporaryPath, const QByteArray &path, bool &blocked);
    void discard(const QByteArray &temporaryPath);
    // A link is made under a temporary name and renamed over whatever file or link is at path.
    bool putLink(const QByteArray &path, const QByteArray &target, const UpdateBackupStatus &recorded,
                 const UpdateBackupAttributes &attributes);
    bool putDirectory(const QByteArray &path);
    bool setAttributes(const QByteArray &path, const UpdateBackupStatus &recorded);

    // Moves the entry at path, whatever it is, into displaced under a new name, where tells it as
    // "displaced/NAME". When displaced lies on another file system, the entry is copied there
    // exactly (never following a link) and only then removed; a copy that cannot be made whole
    // leaves the entry where it is.
    bool moveAside(const QByteArray &path, UpdateBackupTree &displaced, QByteArray &where);

    // Keeps the file at path in displaced before it is replaced: a second name where the system
    // can, otherwise a copy (POSIX) or the file itself moved there (Windows, where a loaded DLL
    // can be renamed but not replaced). False when nothing was kept.
    bool linkAside(const QByteArray &path, UpdateBackupTree &displaced, QByteArray &where);

    // Copies the entry at path, whatever it is, to the same relative path in kept, making the
    // directories above it there; an entry already kept there stays as it is.
    bool keepCopy(const QByteArray &path, UpdateBackupTree &kept);

    // The latest modification or status-change time of the entry at path or of anything below it.
    bool newestBelow(const QByteArray &path, qint64 &newest);

    // Whether a call failed for want of file descriptors (EMFILE, ENFILE) since the tree was made.
    bool ranShortOfDescriptors() const;
    // Whether a call failed for want of space (or of quota) on the tree's volume.
    bool ranOutOfSpace() const;

    bool sync();
    // Puts the data and the metadata of the entry at path, a file or a directory, on the disk.
    bool flush(const QByteArray &path);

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
    static qint64 stampsPerSecond();
    static qint64 stampOfMsecsSinceEpoch(qint64 msecs);
    // The descriptors the process may have open, and of those not open now; -1 where there is
    // no such limit.
    static qint64 descriptorLimit();
    static qint64 descriptorsFree();
    // The descriptors one tree holds at most while it is used, files being copied included.
    static int descriptorsPerTree();
    // The identity of the entry at an ordinary path, its last component not followed.
    static bool identityOf(const QString &path, UpdateBackupIdentity &identity);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

#endif // UPDATE_BACKUP_TREE_H
