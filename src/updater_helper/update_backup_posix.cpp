// POSIX part of the backup tree (Linux calls: copy_file_range, sync_file_range, syncfs,
// renameat2, the *xattr family, getrlimit). Every entry is reached from a directory descriptor with *at() calls and O_NOFOLLOW,
// so names are raw bytes, paths may be of any length, and a link is never followed. Descriptors of
// the directories above the last entry are kept, because the callers go through a tree in order;
// below a fixed depth they are opened for each call, so that a deep tree costs no more of them.
// Extended attributes are read and set through update_backup_xattr_linux.cpp.
// Permission bits stop every user but root; an unlistable directory is therefore an error the
// caller reports.
#include "update_backup_tree.h"
#include "update_backup_posix.h"
#include "update_backup_xattr.h"
#include "update_backup_work.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

namespace {

// One chunk at a time keeps memory flat whatever the file sizes.
constexpr qsizetype ChunkSize = 0x100000;
// Each step of a big copy is handed to the disk at once, so that writing it out overlaps with
// copying the next instead of all of it waiting for the final sync.
constexpr qint64 WriteOutStep = 0x1000000;
// What a restored file is compared in, per side.
constexpr qsizetype CompareSize = 0x20000;
// Names a thread of the removal unlinks in one go.
constexpr qsizetype RemovalBatch = 256;
// Directories of the chain that a tree keeps open; deeper ones are opened for each call.
constexpr qsizetype KeptChain = 16;

const QByteArray TemporaryPrefix = QByteArrayLiteral(".quorvanta-restore-");

qint64 nanoseconds(const timespec &time)
{
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

timespec fromNanoseconds(qint64 ns)
{
    timespec time;
    time.tv_sec = time_t(ns / 1000000000);
    time.tv_nsec = long(ns % 1000000000);
    if (time.tv_nsec < 0) {
        time.tv_nsec += 1000000000;
        --time.tv_sec;
    }
    return time;
}

void fill(UpdateBackupStatus &status, const struct stat &st)
{
    switch (st.st_mode & S_IFMT) {
    case S_IFREG:
        status.type = UpdateBackupStatus::File;
        break;
    case S_IFDIR:
        status.type = UpdateBackupStatus::Directory;
        break;
    case S_IFLNK:
        status.type = UpdateBackupStatus::Link;
        break;
    default:
        status.type = UpdateBackupStatus::Other;
        break;
    }
    status.mode = st.st_mode & 07777;
    status.owner = st.st_uid;
    status.group = st.st_gid;
    status.size = st.st_size;
    status.modified = nanoseconds(st.st_mtim);
    status.identity.volume = st.st_dev;
    status.identity.index = st.st_ino;
    status.identity.modified = nanoseconds(st.st_mtim);
    status.identity.changed = nanoseconds(st.st_ctim);
}

// Writes all of it; a short write without an error (a full disk) is a failure too.
bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

bool readAllAt(int fd, char *data, size_t size, qint64 offset)
{
    while (size > 0) {
        const ssize_t got = ::pread(fd, data, size, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        size -= size_t(got);
        offset += got;
    }
    return true;
}

// The process's umask, read without changing it (umask() would, for every thread at once). When
// it cannot be read, every bit counts as masked, so that modes are always set explicitly.
mode_t currentUmask()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0777;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("Umask:")) {
            bool ok = false;
            const uint value = line.mid(6).trimmed().toUInt(&ok, 8);
            return ok ? mode_t(value & 0777) : mode_t(0777);
        }
    }
    return 0777;
}

// Starts writing out what was copied since the last step; the final sync waits for it.
void writeOut(int out, qint64 &written, qint64 &handedOut)
{
    if (written - handedOut < WriteOutStep)
        return;
    ::sync_file_range(out, handedOut, written - handedOut, SYNC_FILE_RANGE_WRITE);
    handedOut = written;
}

bool copyInChunks(int in, int out, qint64 written, qint64 size)
{
    qint64 handedOut = written;
    QByteArray buffer(ChunkSize, Qt::Uninitialized);
    while (size < 0 || written < size) {
        const qint64 want = size < 0 ? ChunkSize : qMin<qint64>(size - written, ChunkSize);
        const ssize_t got = ::read(in, buffer.data(), size_t(want));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return size < 0;
        if (!writeAll(out, buffer.constData(), got))
            return false;
        written += got;
        writeOut(out, written, handedOut);
    }
    return true;
}

// The kernel copy works on the descriptors' offsets, so the chunks go on where it stopped.
bool kernelCannotCopy(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP
            || error == ENOTSUP || error == EBADF || error == ETXTBSY;
}

// The mode of a directory that may be opened only for its path: fchmod() refuses such a
// descriptor, the descriptor's /proc entry does not, and it never resolves to another file.
bool changeMode(int pathFd, mode_t mode)
{
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", pathFd);
    return ::chmod(procPath, mode) == 0;
}

bool isShortage(int error)
{
    return error == EMFILE || error == ENFILE;
}

// The names in a directory stream, without "." and ".."; false when reading it failed.
bool readNames(DIR *stream, QList<QByteArray> &names)
{
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(stream);
        if (!entry)
            return errno == 0;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.append(QByteArray(entry->d_name));
    }
}

// Holds a descriptor for each level down to depth KeptChain, and a few more below.
bool removeBelow(int fd, qsizetype depth = 0);

// Copies the entry name in the directory from to the new name newName in the directory to: a
// file with its bytes, a directory with everything in it, a link as the link, a FIFO, socket or
// device as such, each with its mode, times, extended attributes and, as root, owner. Nothing
// is followed. The copy of what cannot be copied whole is removed again.
bool copyEntry(int from, const QByteArray &name, int to, const QByteArray &newName)
{
    struct stat st;
    if (::fstatat(from, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const bool owners = ::geteuid() == 0;
    const timespec times[2] = { st.st_atim, st.st_mtim };
    UpdateBackupAttributes attributes;
    bool ok = false;
    int made = -1; // the new entry's own descriptor, for files and directories

    if (S_ISREG(st.st_mode)) {
        const int in = ::openat(from, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat opened;
        if (in < 0)
            return false;
        made = ::openat(to, newName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        ok = made >= 0 && ::fstat(in, &opened) == 0 && opened.st_ino == st.st_ino
                && UpdateBackupPosix::copyData(in, made, UpdateBackupPosix::CopyMethod::Kernel)
                && UpdateBackupXattr::read(UpdateBackupXattr::Target{ in, QByteArray() }, attributes);
        ::close(in);
    } else if (S_ISDIR(st.st_mode)) {
        const int in = ::openat(from, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0)
            return false;
        if (::mkdirat(to, newName.constData(), 0700) == 0)
            made = ::openat(to, newName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ok = made >= 0 && UpdateBackupXattr::read(UpdateBackupXattr::Target{ in, QByteArray() }, attributes);
        const int listFd = ok ? ::dup(in) : -1;
        DIR *stream = listFd < 0 ? nullptr : ::fdopendir(listFd);
        if (!stream && listFd >= 0)
            ::close(listFd);
        ok = ok && stream;
        QList<QByteArray> names;
        while (ok) {
            errno = 0;
            const dirent *entry = ::readdir(stream);
            if (!entry) {
                ok = errno == 0;
                break;
            }
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.append(QByteArray(entry->d_name));
        }
        if (stream)
            ::closedir(stream);
        for (const QByteArray &child : std::as_const(names)) {
            if (!ok)
                break;
            ok = copyEntry(in, child, made, child);
        }
        ::close(in);
    } else if (S_ISLNK(st.st_mode)) {
        QByteArray target(qsizetype(st.st_size) + 1, Qt::Uninitialized);
        const ssize_t length = ::readlinkat(from, name.constData(), target.data(), size_t(target.size()));
        ok = length >= 0 && length < target.size()
                && UpdateBackupXattr::read(UpdateBackupXattr::Target{ -1, UpdateBackupXattr::inDirectory(from, name) }, attributes)
                && ::symlinkat(target.left(length).constData(), to, newName.constData()) == 0;
    } else {
        ok = UpdateBackupXattr::read(UpdateBackupXattr::Target{ -1, UpdateBackupXattr::inDirectory(from, name) }, attributes)
                && ::mknodat(to, newName.constData(), st.st_mode & (S_IFMT | 07777), st.st_rdev) == 0;
    }

    if (ok && made >= 0) {
        ok = (!owners || ::fchown(made, st.st_uid, st.st_gid) == 0)
                && ::fchmod(made, st.st_mode & 07777) == 0
                && UpdateBackupXattr::write(UpdateBackupXattr::Target{ made, QByteArray() }, attributes)
                && ::futimens(made, times) == 0;
    } else if (ok) {
        const bool link = S_ISLNK(st.st_mode);
        const QByteArray at = UpdateBackupXattr::inDirectory(to, newName);
        ok = (!owners || ::fchownat(to, newName.constData(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) == 0)
                && (link || ::fchmodat(to, newName.constData(), st.st_mode & 07777, 0) == 0)
                && UpdateBackupXattr::write(UpdateBackupXattr::Target{ -1, at }, attributes)
                && ::utimensat(to, newName.constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (made >= 0)
        ok = ::close(made) == 0 && ok;
    if (!ok) {
        struct stat left;
        if (::fstatat(to, newName.constData(), &left, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(left.st_mode)) {
            const int dir = ::openat(to, newName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (dir >= 0) {
                removeBelow(dir);
                ::close(dir);
            }
            ::unlinkat(to, newName.constData(), AT_REMOVEDIR);
        } else {
            ::unlinkat(to, newName.constData(), 0);
        }
    }
    return ok;
}

// Removes the entry name in the directory dir, a directory with everything in it, never
// following a link.
bool removeEntry(int dir, const QByteArray &name)
{
    struct stat st;
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dir, name.constData(), 0) == 0;
    const int fd = ::openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool emptied = removeBelow(fd);
    ::close(fd);
    return emptied && ::unlinkat(dir, name.constData(), AT_REMOVEDIR) == 0;
}

} // namespace

bool UpdateBackupPosix::copyData(int in, int out, CopyMethod method, qint64 size)
{
    qint64 written = 0;
    if (method == CopyMethod::Kernel) {
        qint64 handedOut = 0;
        // A known size saves the call that would only find the end.
        while (size < 0 || written < size) {
            const size_t step = size < 0 ? size_t(WriteOutStep) : size_t(qMin(size - written, WriteOutStep));
            const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, step, 0);
            if (copied > 0) {
                written += copied;
                writeOut(out, written, handedOut);
                continue;
            }
            if (copied == 0)
                return size < 0 || written == size;
            if (errno == EINTR)
                continue;
            if (kernelCannotCopy(errno))
                return copyInChunks(in, out, written, size);
            return false;
        }
        return true;
    }
    return copyInChunks(in, out, written, size);
}

struct UpdateBackupTree::Private
{
    QByteArray base;     // the directory that holds the root
    QByteArray rootName; // the root's name in it
    int baseFd = -1;
    int rootFd = -1; // the root for its path only, where entries are moved to and linked to
    QList<QByteArray> chain; // the directories below base down to the last entry's parent
    QList<int> chainFds;
    UpdateBackupNames *names = nullptr;
    quint64 counter = 0; // for temporary and marked names, when not shared
    int transientFd = -1; // the parent below the kept chain that the last call opened
    QByteArray compareBuffer;
    int umask = -1; // read once a file is first made here
    bool shortage = false;
    bool noSpace = false;

    ~Private()
    {
        forget();
        if (rootFd >= 0)
            ::close(rootFd);
        if (baseFd >= 0)
            ::close(baseFd);
    }

    QByteArray nextNumber()
    {
        return QByteArray::number(names ? names->fetchAndAddRelaxed(1) + 1 : ++counter);
    }

    // The root's descriptor is kept: it never moves while the tree is used.
    int rootPath()
    {
        if (rootFd < 0)
            rootFd = openRoot(O_PATH);
        return rootFd;
    }

    void forget()
    {
        closeTransient();
        for (int fd : std::as_const(chainFds))
            ::close(fd);
        chain.clear();
        chainFds.clear();
    }

    // Notes a descriptor shortage or a full volume, which the caller reports as such.
    void noteError()
    {
        if (isShortage(errno))
            shortage = true;
        if (errno == ENOSPC || errno == EDQUOT)
            noSpace = true;
    }
    int checked(int fd)
    {
        if (fd < 0)
            noteError();
        return fd;
    }

    void closeTransient()
    {
        if (transientFd >= 0)
            ::close(transientFd);
        transientFd = -1;
    }

    // The directory that holds path, and path's last name. -1 with errno on failure. The result
    // stays valid until the next call.
    int parentOf(const QByteArray &path, QByteArray &name)
    {
        QList<QByteArray> dirs;
        if (path.isEmpty()) {
            name = rootName;
        } else {
            dirs = path.split('/');
            name = dirs.takeLast();
            dirs.prepend(rootName);
        }

        closeTransient();
        qsizetype keep = 0;
        while (keep < chain.size() && keep < dirs.size() && chain.at(keep) == dirs.at(keep))
            ++keep;
        while (chain.size() > keep) {
            ::close(chainFds.takeLast());
            chain.removeLast();
        }
        if (baseFd < 0) {
            baseFd = checked(::open(base.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (baseFd < 0)
                return -1;
        }
        const qsizetype kept = qMin(dirs.size(), KeptChain);
        for (qsizetype i = keep; i < kept; ++i) {
            const int at = i == 0 ? baseFd : chainFds.last();
            const int fd = checked(::openat(at, dirs.at(i).constData(),
                                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (fd < 0)
                return -1;
            chain.append(dirs.at(i));
            chainFds.append(fd);
        }
        int fd = chainFds.isEmpty() ? baseFd : chainFds.last();
        for (qsizetype i = kept; i < dirs.size(); ++i) {
            const int next = checked(::openat(fd, dirs.at(i).constData(),
                                              O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            const int saved = errno;
            closeTransient();
            errno = saved;
            if (next < 0)
                return -1;
            transientFd = fd = next;
        }
        return fd;
    }

    // Like parentOf, but makes the missing directories above path first.
    int makeParentsOf(const QByteArray &path, QByteArray &name)
    {
        const QList<QByteArray> parts = path.split('/');
        QByteArray done;
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            done = done.isEmpty() ? parts.at(i) : done + '/' + parts.at(i);
            QByteArray part;
            const int dir = parentOf(done, part);
            if (dir < 0 || (::mkdirat(dir, part.constData(), 0700) != 0 && errno != EEXIST))
                return -1;
        }
        return parentOf(path, name);
    }

    int openRoot(int flags)
    {
        QByteArray name;
        const int dir = parentOf(QByteArray(), name);
        return dir < 0 ? -1
                       : ::openat(dir, name.constData(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }

    // The relative path of a new name beside path, for the caller's record.
    static QByteArray besidePath(const QByteArray &path, const QByteArray &name)
    {
        const qsizetype slash = path.lastIndexOf('/');
        if (path.isEmpty())
            return QByteArrayLiteral("../") + name;
        return slash < 0 ? name : path.left(slash + 1) + name;
    }

    // Lets the owner create and remove names in a directory whose mode forbids it; the caller
    // puts recorded modes back afterwards. Only directories below the root are touched.
    bool makeWritable(int dirFd)
    {
        struct stat st;
        if (dirFd == baseFd || ::fstat(dirFd, &st) != 0 || st.st_uid != ::geteuid())
            return false;
        // Another thread working in the same directory may have widened it already.
        if ((st.st_mode & 0300) == 0300)
            return true;
        return changeMode(dirFd, (st.st_mode & 07777) | 0300);
    }

    // Opens a regular file for reading; a FIFO put in its place can neither block nor pass.
    int openRegular(const QByteArray &path, struct stat &st)
    {
        QByteArray name;
        const int dir = parentOf(path, name);
        if (dir < 0)
            return -1;
        const int fd = checked(::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd < 0)
            return -1;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Whether the first size bytes of a and b are the same and a ends there.
    bool sameBytes(int a, int b, qint64 size)
    {
        if (compareBuffer.isEmpty())
            compareBuffer = QByteArray(2 * CompareSize, Qt::Uninitialized);
        char *left = compareBuffer.data();
        char *right = left + CompareSize;
        for (qint64 offset = 0; offset < size;) {
            const size_t want = size_t(qMin<qint64>(size - offset, CompareSize));
            if (!readAllAt(a, left, want, offset) || !readAllAt(b, right, want, offset)
                || std::memcmp(left, right, want) != 0) {
                return false;
            }
            offset += qint64(want);
        }
        char more;
        return ::pread(a, &more, 1, off_t(size)) == 0;
    }

    // Makes a new entry under a free temporary name in dir; make is tried once more after the
    // directory was made writable.
    template <typename Make>
    bool makeTemporary(int dir, QByteArray &temporary, Make make)
    {
        bool widened = false;
        for (;;) {
            temporary = TemporaryPrefix + nextNumber();
            if (make(temporary))
                return true;
            if (errno == EEXIST)
                continue;
            if (errno == EACCES && !widened && makeWritable(dir)) {
                widened = true;
                continue;
            }
            return false;
        }
    }
};

UpdateBackupTree::UpdateBackupTree(const QString &root, UpdateBackupNames *names)
    : d(std::make_unique<Private>())
{
    d->names = names;
    const QFileInfo info(root);
    const QString clean = QDir::cleanPath(info.absoluteFilePath());
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    d->base = QFile::encodeName(slash <= 0 ? QStringLiteral("/") : clean.left(slash));
    d->rootName = QFile::encodeName(clean.mid(slash + 1));
}

UpdateBackupTree::~UpdateBackupTree() = default;

bool UpdateBackupTree::status(const QByteArray &path, UpdateBackupStatus &status)
{
    status = UpdateBackupStatus();
    QByteArray name;
    const int dir = d->parentOf(path, name);
    struct stat st;
    if (dir < 0 || ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    fill(status, st);
    return true;
}

bool UpdateBackupTree::list(const QByteArray &path, QList<QByteArray> &names)
{
    names.clear();
    QByteArray name;
    const int dir = d->parentOf(path, name);
    if (dir < 0)
        return false;
    const int fd = d->checked(::openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd < 0)
        return false;
    DIR *stream = ::fdopendir(fd);
    if (!stream) {
        ::close(fd);
        return false;
    }
    const bool ok = readNames(stream, names);
    ::closedir(stream);
    std::sort(names.begin(), names.end());
    return ok;
}

bool UpdateBackupTree::readLink(const QByteArray &path, QByteArray &target)
{
    QByteArray name;
    const int dir = d->parentOf(path, name);
    if (dir < 0)
        return false;
    QByteArray buffer(256, Qt::Uninitialized);
    for (;;) {
        const ssize_t length = ::readlinkat(dir, name.constData(), buffer.data(), size_t(buffer.size()));
        if (length < 0)
            return false;
        if (length < buffer.size()) {
            target = buffer.left(length);
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool UpdateBackupTree::makeDirectory(const QByteArray &path)
{
    QByteArray name;
    const int dir = d->parentOf(path, name);
    if (dir < 0)
        return false;
    if (::mkdirat(dir, name.constData(), 0700) == 0)
        return true;
    d->noteError();
    return false;
}

bool UpdateBackupTree::copyFrom(UpdateBackupTree &source, const QByteArray &sourcePath,
                                const QByteArray &path, UpdateBackupStatus &after)
{
    struct stat st;
    const int in = source.d->openRegular(sourcePath, st);
    if (in < 0)
        return false;
    // The copy keeps its owner's access, so that it can be read back whatever the mode was; made
    // with that mode, it needs no change of mode unless the umask takes some of it away.
    const mode_t mode = (st.st_mode & 0777) | 0600;
    QByteArray name;
    const int dir = d->parentOf(path, name);
    const int out = dir < 0 ? -1
                            : d->checked(::openat(dir, name.constData(),
                                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (d->umask < 0)
        d->umask = int(currentUmask());
    const mode_t mask = mode_t(d->umask);
    bool ok = out >= 0
            && UpdateBackupPosix::copyData(in, out, UpdateBackupPosix::CopyMethod::Kernel, st.st_size)
            && ((mode & mask) == 0 || ::fchmod(out, mode) == 0) && ::fstat(in, &st) == 0;
    if (!ok)
        d->noteError();
    // Some file systems report a full disk only when the file is closed.
    if (out >= 0 && ::close(out) != 0) {
        d->noteError();
        ok = false;
    }
    ::close(in);
    if (ok)
        fill(after, st);
    return ok;
}

bool UpdateBackupTree::prepareFile(const QByteArray &path, UpdateBackupTree &source,
                                   const QByteArray &sourcePath, const UpdateBackupStatus &recorded,
                                   const UpdateBackupAttributes &attributes,
                                   QByteArray &temporaryPath, UpdateBackupIdentity &identity)
{
    struct stat st;
    const int in = source.d->openRegular(sourcePath, st);
    if (in < 0)
        return false;
    if (st.st_size != recorded.size) {
        ::close(in);
        return false;
    }
    QByteArray name;
    const int dir = d->parentOf(path, name);
    QByteArray temporary;
    int out = -1;
    const bool made = dir >= 0 && d->makeTemporary(dir, temporary, [&](const QByteArray &candidate) {
        out = d->checked(::openat(dir, candidate.constData(),
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return out >= 0;
    });
    if (!made) {
        ::close(in);
        return false;
    }

    const timespec times[2] = { { 0, UTIME_OMIT }, fromNanoseconds(recorded.modified) };
    struct stat created;
    bool ok = ::fstat(out, &created) == 0
            && UpdateBackupPosix::copyData(in, out, UpdateBackupPosix::CopyMethod::Kernel, recorded.size)
            && d->sameBytes(in, out, recorded.size);
    // The owner first: changing it clears the setuid and setgid bits, and a capability. The
    // attributes after the mode, which an access ACL would otherwise be narrowed by; a default
    // ACL of the directory may have given the new file attributes it must not have.
    const bool chown = ok && UpdateBackupTree::setsOwners()
            && (created.st_uid != recorded.owner || created.st_gid != recorded.group);
    ok = ok && (!chown || ::fchown(out, recorded.owner, recorded.group) == 0)
            && ((!chown && (created.st_mode & 07777) == recorded.mode) || ::fchmod(out, recorded.mode) == 0)
            && UpdateBackupXattr::write(UpdateBackupXattr::Target{ out, QByteArray() }, attributes)
            && ::futimens(out, times) == 0;
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (!ok) {
        ::unlinkat(dir, temporary.constData(), 0);
        return false;
    }
    temporaryPath = Private::besidePath(path, temporary);
    identity.volume = created.st_dev;
    identity.index = created.st_ino;
    return true;
}

bool UpdateBackupTree::replace(const QByteArray &temporaryPath, const QByteArray &path, bool &blocked)
{
    // A rename replaces a file here whoever holds it open.
    blocked = false;
    QByteArray temporary;
    const int temporaryDir = d->parentOf(temporaryPath, temporary);
    QByteArray name;
    const int dir = d->parentOf(path, name);
    return temporaryDir >= 0 && dir >= 0
            && ::renameat(dir, temporary.constData(), dir, name.constData()) == 0;
}

void UpdateBackupTree::discard(const QByteArray &temporaryPath)
{
    QByteArray temporary;
    const int dir = d->parentOf(temporaryPath, temporary);
    if (dir >= 0)
        ::unlinkat(dir, temporary.constData(), 0);
}

bool UpdateBackupTree::putLink(const QByteArray &path, const QByteArray &target,
                               const UpdateBackupStatus &recorded,
                               const UpdateBackupAttributes &attributes)
{
    QByteArray name;
    const int dir = d->parentOf(path, name);
    QByteArray temporary;
    if (dir < 0 || !d->makeTemporary(dir, temporary, [&](const QByteArray &candidate) {
            return ::symlinkat(target.constData(), dir, candidate.constData()) == 0;
        })) {
        return false;
    }
    const timespec times[2] = { { 0, UTIME_OMIT }, fromNanoseconds(recorded.modified) };
    const bool ok = (!UpdateBackupTree::setsOwners()
                     || ::fchownat(dir, temporary.constData(), recorded.owner, recorded.group,
                                   AT_SYMLINK_NOFOLLOW)
                             == 0)
            && UpdateBackupXattr::write(UpdateBackupXattr::Target{ -1, UpdateBackupXattr::inDirectory(dir, temporary) }, attributes)
            && ::utimensat(dir, temporary.constData(), times, AT_SYMLINK_NOFOLLOW) == 0
            && ::renameat(dir, temporary.constData(), dir, name.constData()) == 0;
    if (!ok)
        ::unlinkat(dir, temporary.constData(), 0);
    return ok;
}

bool UpdateBackupTree::putDirectory(const QByteArray &path)
{
    QByteArray name;
    const int dir = d->parentOf(path, name);
    if (dir < 0)
        return false;
    if (::mkdirat(dir, name.constData(), 0700) == 0)
        return true;
    return errno == EACCES && d->makeWritable(dir) && ::mkdirat(dir, name.constData(), 0700) == 0;
}

bool UpdateBackupTree::setAttributes(const QByteArray &path, const UpdateBackupStatus &recorded)
{
    QByteArray name;
    const int dir = d->parentOf(path, name);
    if (dir < 0)
        return false;
    const int fd = ::openat(dir, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (ok && UpdateBackupTree::setsOwners() && (st.st_uid != recorded.owner || st.st_gid != recorded.group))
        ok = ::fchownat(fd, "", recorded.owner, recorded.group, AT_EMPTY_PATH) == 0;
    // Also after a change of owner, which may have cleared the setgid bit.
    ok = ok && changeMode(fd, recorded.mode);
    ::close(fd);
    return ok;
}

bool UpdateBackupTree::moveAside(const QByteArray &path, UpdateBackupTree &displaced,
                                 QByteArray &where)
{
    QByteArray name;
    int dir = d->parentOf(path, name);
    if (dir < 0)
        return false;
    const int target = displaced.d->checked(displaced.d->rootPath());
    if (target < 0)
        return false;

    bool widened = false;
    bool moved = false;
    for (;;) {
        const QByteArray newName = displaced.d->nextNumber();
        if (::renameat2(dir, name.constData(), target, newName.constData(), RENAME_NOREPLACE) == 0) {
            moved = true;
        } else if (errno == EEXIST) {
            continue;
        } else if (errno == EACCES && !widened && d->makeWritable(dir)) {
            widened = true;
            continue;
        } else if (errno == EXDEV) {
            // Nothing of it may stay in the installation, and nothing goes without a copy.
            struct stat taken;
            if (::fstatat(target, newName.constData(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
                continue;
            moved = copyEntry(dir, name, target, newName);
            if (!moved)
                d->noteError();
            if (moved && !removeEntry(dir, name)) {
                if (errno == EACCES && !widened && d->makeWritable(dir)) {
                    widened = true;
                    moved = removeEntry(dir, name);
                } else {
                    moved = false;
                }
            }
        }
        if (moved)
            where = QByteArrayLiteral("displaced/") + newName;
        break;
    }
    // A kept descriptor of the moved entry, or of a directory below it, would name it elsewhere.
    d->forget();
    return moved;
}

bool UpdateBackupTree::linkAside(const QByteArray &path, UpdateBackupTree &displaced,
                                 QByteArray &where)
{
    QByteArray name;
    const int dir = d->parentOf(path, name);
    const int target = dir < 0 ? -1 : displaced.d->checked(displaced.d->rootPath());
    if (target < 0)
        return false;
    for (;;) {
        const QByteArray newName = displaced.d->nextNumber();
        bool kept = ::linkat(dir, name.constData(), target, newName.constData(), 0) == 0;
        if (!kept && errno == EEXIST)
            continue;
        if (!kept && errno == EXDEV) {
            struct stat taken;
            if (::fstatat(target, newName.constData(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
                continue;
            kept = copyEntry(dir, name, target, newName);
            if (!kept)
                d->noteError();
        }
        if (kept)
            where = QByteArrayLiteral("displaced/") + newName;
        return kept;
    }
}

bool UpdateBackupTree::keepCopy(const QByteArray &path, UpdateBackupTree &kept)
{
    // The installation directory itself is kept entry by entry, never as a whole.
    if (path.isEmpty())
        return false;
    QByteArray name;
    const int dir = d->parentOf(path, name);
    QByteArray keptName;
    const int keptDir = dir < 0 ? -1 : kept.d->makeParentsOf(path, keptName);
    if (keptDir < 0)
        return false;
    struct stat st;
    if (::fstatat(keptDir, keptName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (copyEntry(dir, name, keptDir, keptName))
        return true;
    d->noteError();
    return false;
}

namespace {

bool newestIn(int dir, const QByteArray &name, qint64 &newest)
{
    struct stat st;
    if (::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // The status-change time too: cp -p, an unpacker or touch can set the modification time back,
    // but not that.
    newest = qMax(newest, qMax(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)));
    if (!S_ISDIR(st.st_mode))
        return true;
    const int fd = ::openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *stream = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!stream) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    QList<QByteArray> names;
    bool ok = readNames(stream, names);
    for (const QByteArray &child : std::as_const(names)) {
        if (!ok)
            break;
        ok = newestIn(::dirfd(stream), child, newest);
    }
    ::closedir(stream);
    return ok;
}

} // namespace

bool UpdateBackupTree::newestBelow(const QByteArray &path, qint64 &newest)
{
    QByteArray name;
    const int dir = d->parentOf(path, name);
    if (dir >= 0 && newestIn(dir, name, newest))
        return true;
    d->noteError();
    return false;
}

bool UpdateBackupTree::attributes(const QByteArray &path, UpdateBackupAttributes &attributes)
{
    QByteArray name;
    const int dir = d->parentOf(path, name);
    return dir >= 0 && UpdateBackupXattr::read(UpdateBackupXattr::Target{ -1, UpdateBackupXattr::inDirectory(dir, name) }, attributes);
}

bool UpdateBackupTree::setExtendedAttributes(const QByteArray &path,
                                             const UpdateBackupAttributes &attributes)
{
    QByteArray name;
    const int dir = d->parentOf(path, name);
    return dir >= 0 && UpdateBackupXattr::write(UpdateBackupXattr::Target{ -1, UpdateBackupXattr::inDirectory(dir, name) }, attributes);
}

bool UpdateBackupTree::sameContent(const QByteArray &path, UpdateBackupTree &source,
                                   const QByteArray &sourcePath, qint64 size)
{
    struct stat st;
    const int in = source.d->openRegular(sourcePath, st);
    if (in < 0)
        return false;
    const int here = d->openRegular(path, st);
    const bool same = here >= 0 && st.st_size == size && d->sameBytes(here, in, size);
    if (here >= 0)
        ::close(here);
    ::close(in);
    return same;
}

bool UpdateBackupTree::ranShortOfDescriptors() const
{
    return d->shortage;
}

bool UpdateBackupTree::ranOutOfSpace() const
{
    return d->noSpace;
}

bool UpdateBackupTree::sync()
{
    const int fd = d->openRoot(O_RDONLY);
    if (fd < 0)
        return false;
    const bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
}

bool UpdateBackupTree::flush(const QByteArray &path)
{
    QByteArray name;
    const int dir = d->parentOf(path, name);
    if (dir < 0)
        return false;
    const int fd = ::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

namespace {

// A directory to be emptied, opened for listing; an unreadable one of ours is made readable.
int openToEmpty(int parent, const QByteArray &name, const struct stat &st)
{
    int sub = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0 && errno == EACCES && st.st_uid == ::geteuid()) {
        // Unreadable, but ours: fchmodat follows links, but this one was just seen a directory.
        ::fchmodat(parent, name.constData(), 0700, 0);
        sub = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return sub;
}

// The directory path below anchor, reached one name at a time and never through a link, opened
// for listing; -1 on failure. It holds no descriptor but the result.
int openPathBelow(int anchor, const QList<QByteArray> &path)
{
    if (path.isEmpty())
        return ::dup(anchor);
    int parent = anchor;
    for (qsizetype i = 0; i + 1 < path.size(); ++i) {
        const int next = ::openat(parent, path.at(i).constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (parent != anchor)
            ::close(parent);
        if (next < 0)
            return -1;
        parent = next;
    }
    struct stat st;
    int fd = -1;
    if (::fstatat(parent, path.last().constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        fd = openToEmpty(parent, path.last(), st);
    if (parent != anchor)
        ::close(parent);
    return fd;
}

// The names in the directory open as fd. Names are read first: removing while reading may skip
// some.
bool listNames(int fd, QList<QByteArray> &names)
{
    struct stat own;
    if (::fstat(fd, &own) == 0 && own.st_uid == ::geteuid() && (own.st_mode & 0700) != 0700)
        ::fchmod(fd, (own.st_mode & 07777) | 0700);
    const int listFd = ::dup(fd);
    DIR *stream = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!stream) {
        if (listFd >= 0)
            ::close(listFd);
        return false;
    }
    // A duplicate shares the offset with fd, which an earlier pass may have read to the end.
    ::rewinddir(stream);
    const bool read = readNames(stream, names);
    ::closedir(stream);
    return read;
}

// Empties the directory path below anchor, which the caller holds, with three descriptors of its
// own at most, however deep it goes: each step reaches its directory from anchor again.
bool removeDeepBelow(int anchor, const QList<QByteArray> &path)
{
    int fd = openPathBelow(anchor, path);
    if (fd < 0)
        return false;
    QList<QByteArray> names;
    bool ok = listNames(fd, names);
    QList<QByteArray> dirs;
    for (const QByteArray &name : std::as_const(names)) {
        struct stat st;
        if (::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode))
            dirs.append(name);
        else
            ok = ::unlinkat(fd, name.constData(), 0) == 0 && ok;
    }
    ::close(fd);
    for (const QByteArray &name : std::as_const(dirs)) {
        ok = removeDeepBelow(anchor, path + QList<QByteArray>{ name }) && ok;
        fd = openPathBelow(anchor, path);
        if (fd < 0)
            return false;
        ok = ::unlinkat(fd, name.constData(), AT_REMOVEDIR) == 0 && ok;
        ::close(fd);
    }
    return ok;
}

// Empties the directory open as fd. It holds a descriptor for each level down to KeptChain, and
// reaches deeper ones from there one name at a time, so that a tree of any depth leaves the
// descriptors that the rest of the program needs (a window's next paint among them).
bool removeBelow(int fd, qsizetype depth)
{
    QList<QByteArray> names;
    if (!listNames(fd, names))
        return false;

    bool ok = true;
    for (const QByteArray &name : std::as_const(names)) {
        struct stat st;
        if (::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            ok = ::unlinkat(fd, name.constData(), 0) == 0 && ok;
            continue;
        }
        if (depth + 1 >= KeptChain) {
            ok = removeDeepBelow(fd, { name }) && ok;
        } else {
            const int sub = openToEmpty(fd, name, st);
            if (sub < 0) {
                ok = false;
                continue;
            }
            ok = removeBelow(sub, depth + 1) && ok;
            ::close(sub);
        }
        ok = ::unlinkat(fd, name.constData(), AT_REMOVEDIR) == 0 && ok;
    }
    return ok;
}

// The first pass of a removal: while one thread goes through the directories, the others unlink
// what is not a directory, a batch of names of one directory at a time. Freeing a file's blocks
// waits for the disk (a discard, on some file systems), which threads overlap, in one directory as
// much as in several. Whatever this pass leaves, because it could not or would not look closer,
// is the second pass's, which removes directories too.
class Unlinker
{
public:
    explicit Unlinker(int threads) : m_work(threads), m_inFlight(4 * threads) { }

    void run(int fd)
    {
        m_work.add([this, fd](int) { scan(fd); });
        m_work.run();
    }

private:
    // Deeper directories are the second pass's, which holds fewer descriptors for them.
    void scan(int fd, qsizetype depth = 0)
    {
        const int listFd = ::dup(fd);
        DIR *stream = listFd < 0 ? nullptr : ::fdopendir(listFd);
        if (!stream) {
            if (listFd >= 0)
                ::close(listFd);
            return;
        }
        ::rewinddir(stream);
        QList<QByteArray> files;
        QList<QByteArray> dirs;
        while (const dirent *entry = ::readdir(stream)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            unsigned char type = entry->d_type;
            struct stat st;
            if (type == DT_UNKNOWN && ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
            if (type == DT_DIR) {
                dirs.append(QByteArray(entry->d_name));
                continue;
            }
            if (type == DT_UNKNOWN)
                continue;
            files.append(QByteArray(entry->d_name));
            if (files.size() == RemovalBatch)
                hand(fd, files);
        }
        ::closedir(stream);
        hand(fd, files);
        if (depth + 1 >= KeptChain)
            return;
        for (const QByteArray &name : std::as_const(dirs)) {
            const int sub = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                scan(sub, depth + 1);
                ::close(sub);
            }
        }
    }

    // Unlinks names in another thread, or here when enough batches wait already: each holds a
    // descriptor, and the number of those must stay small.
    void hand(int fd, QList<QByteArray> &names)
    {
        if (names.isEmpty())
            return;
        if (m_inFlight.tryAcquire()) {
            const int own = ::dup(fd);
            if (own >= 0) {
                m_work.add([this, own, batch = names](int) {
                    unlinkAll(own, batch);
                    ::close(own);
                    m_inFlight.release();
                });
                names.clear();
                return;
            }
            m_inFlight.release();
        }
        unlinkAll(fd, names);
        names.clear();
    }

    static void unlinkAll(int fd, const QList<QByteArray> &names)
    {
        // unlinkat() without AT_REMOVEDIR never follows a link, nor removes a directory.
        for (const QByteArray &name : names)
            ::unlinkat(fd, name.constData(), 0);
    }

    UpdateBackupWork m_work;
    QSemaphore m_inFlight;
};

} // namespace

bool UpdateBackupTree::removeAll(const QString &root, int threads)
{
    const QByteArray path = QFile::encodeName(root);
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    if (threads > 1)
        Unlinker(threads).run(fd);
    const bool emptied = removeBelow(fd);
    ::close(fd);
    return emptied && ::rmdir(path.constData()) == 0;
}

bool UpdateBackupTree::isTemporaryName(const QByteArray &name)
{
    bool number = false;
    return name.startsWith(TemporaryPrefix) && name.mid(TemporaryPrefix.size()).toULongLong(&number) > 0
            && number;
}

bool UpdateBackupTree::setsOwners()
{
    return ::geteuid() == 0;
}

qint64 UpdateBackupTree::stampsPerSecond()
{
    return 1000000000;
}

qint64 UpdateBackupTree::stampOfMsecsSinceEpoch(qint64 msecs)
{
    return msecs * 1000000;
}

qint64 UpdateBackupTree::descriptorLimit()
{
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return qint64(limit.rlim_cur);
}

qint64 UpdateBackupTree::descriptorsFree()
{
    const qint64 limit = descriptorLimit();
    if (limit < 0)
        return -1;
    DIR *open = ::opendir("/proc/self/fd");
    if (!open)
        return limit;
    qint64 used = -1; // the listing's own
    while (const dirent *entry = ::readdir(open)) {
        if (entry->d_name[0] != '.')
            ++used;
    }
    ::closedir(open);
    return qMax<qint64>(0, limit - used);
}

int UpdateBackupTree::descriptorsPerTree()
{
    // The base, the root, the kept chain, one below it, and a file copied with its source, or
    // the directories of an entry copied across file systems at its first levels.
    return int(KeptChain) + 6;
}

qint64 UpdateBackupTree::clockNow()
{
    // File systems stamp their times from the coarse clock.
    timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return nanoseconds(now);
}

bool UpdateBackupTree::identityOf(const QString &path, UpdateBackupIdentity &identity)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    UpdateBackupStatus status;
    fill(status, st);
    identity = status.identity;
    return true;
}
