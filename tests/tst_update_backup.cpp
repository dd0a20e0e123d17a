// The installation backup against real trees: where the copy goes, what the walk takes and
// refuses, the byte copy, and a restore that puts back exactly what changed, whatever the update
// left in the way. The suite runs as root and, through tests/run-unprivileged, as nobody.
#include "update_backup.h"
#include "update_location.h"
#include "update_backup_posix.h"
#include "file_size_limit.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QDateTime>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Put into the error text before a call. If it is still there afterwards the call left the text
// alone, as a success must; a failure has to replace it.
const QString ErrorSentinel = QStringLiteral("untouched");
// The numeric id used for giving files away. UnprivilegedScope looks the user up by name, and both
// must mean the same user, or the scope could not change the tree that was given to it.
constexpr uid_t Nobody = 65534;

// Makes data whose bytes depend on their position and the seed: pattern(2, 1) is 7 and 138.
// Without the i / 4093 term the bytes would repeat every 256, so two chunks of 1 MiB would be
// equal and a swapped or repeated chunk would go unnoticed.
QByteArray pattern(qint64 size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char((i * 131 + seed * 7 + i / 4093) & 0xff);
    return data;
}

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// The helpers below take raw paths, so that names of any bytes and paths of any length work; the
// deep ones go through the descriptor of their directory.
int openDirectory(const QByteArray &path)
{
    // Starts at the root and takes one name at a time, so no system call sees more than one
    // component and the length of the whole path does not matter. Empty parts are skipped, so an
    // empty path gives the root itself. The caller closes the result.
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const QList<QByteArray> parts = path.split('/');
    for (const QByteArray &part : parts) {
        if (part.isEmpty())
            continue;
        // O_PATH asks for no read permission on the directory itself. A link anywhere in the path
        // makes the call fail, so callers with a path that may contain links resolve it first. The
        // previous descriptor is closed before the result is looked at, so a failure leaks
        // nothing.
        const int next = ::openat(fd, part.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        if (next < 0)
            return -1;
        fd = next;
    }
    return fd;
}

// Splits an absolute path into an open parent directory and a last name, for the system calls that
// take such a pair. For "/a" the parent is the root and the name is "a". It owns the descriptor
// and closes it at the end of its scope; dir is -1 when the parent could not be opened.
struct At
{
    explicit At(const QByteArray &path)
    {
        const qsizetype slash = path.lastIndexOf('/');
        dir = openDirectory(path.left(slash));
        name = path.mid(slash + 1);
    }
    ~At()
    {
        if (dir >= 0)
            ::close(dir);
    }
    int dir;
    QByteArray name;
};

// Makes the missing levels from the top down: for "/a/b" first "/a", then "/a/b". A level that
// exists already is accepted, and a level that is not a directory makes the next step fail,
// because its parent cannot be opened.
bool makeDirs(const QByteArray &path)
{
    QByteArray done;
    for (const QByteArray &part : path.split('/')) {
        if (part.isEmpty())
            continue;
        done += '/' + part;
        At at(done);
        if (at.dir < 0 || (::mkdirat(at.dir, at.name.constData(), 0755) != 0 && errno != EEXIST))
            return false;
    }
    return true;
}

// Missing parent directories are made first. A file that exists is truncated and written in place,
// so it keeps its inode and owner; a test that needs a new file removes the old one before. A link
// at the name is refused, not followed.
bool writeRaw(const QByteArray &path, const QByteArray &data, mode_t mode = 0644)
{
    if (!makeDirs(path.left(path.lastIndexOf('/'))))
        return false;
    At at(path);
    const int fd = ::openat(at.dir, at.name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // The mode is set by fchmod, which the umask does not reduce, and after the write, since
    // writing can clear the set-user-ID and set-group-ID bits. A short write counts as a failure.
    const bool ok = ::write(fd, data.constData(), size_t(data.size())) == data.size()
            && ::fchmod(fd, mode) == 0;
    return ::close(fd) == 0 && ok;
}

bool writeFile(const QString &path, const QByteArray &data, mode_t mode = 0644)
{
    return writeRaw(native(path), data, mode);
}

// What cannot be opened gives a marker and not an empty array, so a missing or unreadable file is
// not mistaken for an empty one. A link at the last name counts as unreadable too.
QByteArray readRaw(const QByteArray &path)
{
    At at(path);
    const int fd = at.dir < 0 ? -1 : ::openat(at.dir, at.name.constData(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return QByteArray("<unreadable>");
    QByteArray data;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        data.append(buffer, got);
    ::close(fd);
    return data;
}

QByteArray readFile(const QString &path)
{
    return readRaw(native(path));
}

// Reads the status of the entry itself, so a link is reported as a link and not as what it points
// to.
bool statRaw(const QByteArray &path, struct stat &st)
{
    At at(path);
    return at.dir >= 0 && ::fstatat(at.dir, at.name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The mode as the system holds it, not as Qt reports it for the current user.
int modeOf(const QString &path)
{
    struct stat st;
    // -1 equals no mode, so a missing entry fails whatever comparison it is used in. The mask
    // keeps the set-user-ID, set-group-ID and sticky bits besides the nine permission bits.
    return statRaw(native(path), st) ? int(st.st_mode & 07777) : -1;
}

// The target is stored as given and need not exist. The call fails when the name is taken, so a
// test that replaces an entry by a link removes the entry first.
bool makeLink(const QByteArray &target, const QString &link)
{
    const QByteArray path = native(link);
    if (!makeDirs(path.left(path.lastIndexOf('/'))))
        return false;
    At at(path);
    return ::symlinkat(target.constData(), at.dir, at.name.constData()) == 0;
}

bool makeFifo(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return ::mkfifo(native(path).constData(), 0644) == 0;
}

bool makeSocket(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray name = native(path);
    // The whole structure is zeroed and the name must be shorter than the field, so a terminating
    // NUL remains after the copy.
    if (size_t(name.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding is what creates the socket in the file system. Closing the descriptor afterwards
    // leaves it there, with nobody listening.
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

bool removeTree(const QString &path)
{
    return QDir(path).removeRecursively();
}

// Every entry below root by raw relative path: kind, mode, owner and bytes or target. Two equal
// snapshots mean nothing was created, left over, changed or removed. Times adds the modification
// time of files and links, which the restore puts back; Identity adds their inode as well, which
// only an untouched entry keeps.
enum class Detail { Plain, Times, Identity };

// Reads one directory and calls itself for those below, adding everything to one map. As the map
// is sorted by path, two snapshots compare equal regardless of the order in which the system lists
// names.
void snapshotInto(int dirFd, const QByteArray &prefix, Detail detail, QMap<QByteArray, QByteArray> &entries)
{
    // The root's descriptor comes from openDirectory and was opened with O_PATH, which does not
    // allow listing, so the directory is opened again for reading. closedir also closes this
    // second descriptor.
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY);
    DIR *stream = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!stream) {
        // A directory that cannot be listed leaves a mark in the map, so that it does not look
        // like an empty one.
        entries.insert(prefix + "/<unlistable>", QByteArray());
        return;
    }
    // The names are gathered and the stream is closed before going down, so while the levels below
    // are read a level keeps one descriptor open, not two.
    QList<QByteArray> names;
    while (const dirent *entry = ::readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, ".."))
            names.append(entry->d_name);
    }
    ::closedir(stream);
    for (const QByteArray &name : names) {
        const QByteArray relative = prefix.isEmpty() ? name : prefix + '/' + name;
        struct stat st;
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        QByteArray state = QByteArray::number(st.st_uid) + ':' + QByteArray::number(st.st_gid);
        // The permission bits of a link have no effect on Linux, so they are left out of its
        // state.
        if (!S_ISLNK(st.st_mode))
            state += ' ' + QByteArray::number(st.st_mode & 07777, 8);
        // The times of directories are left out at every level of detail, because they change
        // whenever a name in the directory is made or removed, which putting files back does by
        // itself.
        if (detail != Detail::Plain && !S_ISDIR(st.st_mode)) {
            state += " mtime " + QByteArray::number(qlonglong(st.st_mtim.tv_sec)) + '.'
                    + QByteArray::number(qlonglong(st.st_mtim.tv_nsec));
        }
        // Replacing a file by an equal one gives it another inode as a rule, so this is what tells
        // an entry that was left alone from one that was rewritten.
        if (detail == Detail::Identity && !S_ISDIR(st.st_mode))
            state += " ino " + QByteArray::number(qulonglong(st.st_ino));
        if (S_ISDIR(st.st_mode)) {
            entries.insert(relative, "dir " + state);
            const int sub = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (sub >= 0) {
                snapshotInto(sub, relative, detail, entries);
                ::close(sub);
            } else {
                entries.insert(relative + "/<unlistable>", QByteArray());
            }
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlinkat does not end the target with a NUL, so its length comes from the return
            // value; a failure counts as an empty target.
            const ssize_t length = ::readlinkat(dirFd, name.constData(), target, sizeof target);
            entries.insert(relative, "link " + state + " -> " + QByteArray(target, int(qMax<ssize_t>(length, 0))));
        } else if (S_ISREG(st.st_mode)) {
            // Just regular files are opened. Opening a FIFO here would wait for a writer, so such
            // entries are recorded by kind and state alone.
            const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW);
            QByteArray data;
            char buffer[65536];
            ssize_t got;
            while (fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0)
                data.append(buffer, got);
            if (fd >= 0)
                ::close(fd);
            // The bytes come last: a file of root's holding "lib" with mode 0644 gives "file 0:0
            // 644 lib". Tests use this to check the content with endsWith, whatever stands before
            // it.
            entries.insert(relative, "file " + state + ' ' + (fd < 0 ? "<unreadable>" : data));
        } else {
            entries.insert(relative, "special " + state);
        }
    }
}

QMap<QByteArray, QByteArray> snapshot(const QString &root, Detail detail = Detail::Plain)
{
    // A root that cannot be opened gives an empty map, and two empty maps are equal. Where that
    // could hide a mistake the test checks that the map has entries, as parentChoice does.
    QMap<QByteArray, QByteArray> entries;
    const int fd = openDirectory(native(root));
    if (fd < 0)
        return entries;
    snapshotInto(fd, QByteArray(), detail, entries);
    ::close(fd);
    return entries;
}

// The order of a walk one entry at a time: a directory, then what it holds, the names in byte
// order. Worked out here from the tree itself.
void walkOrderInto(int dirFd, const QByteArray &prefix, QByteArrayList &paths)
{
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY);
    DIR *stream = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!stream)
        return;
    QByteArrayList names;
    while (const dirent *entry = ::readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, ".."))
            names.append(entry->d_name);
    }
    ::closedir(stream);
    // Sorting happens within one directory and not over whole paths. As whole paths "a-b" comes
    // before "a/f", because '-' (0x2d) is lower than '/' (0x2f), but in a walk "a/f" follows
    // directly after "a".
    std::sort(names.begin(), names.end());
    for (const QByteArray &name : std::as_const(names)) {
        const QByteArray relative = prefix.isEmpty() ? name : prefix + '/' + name;
        paths.append(relative);
        // Whether an entry is a directory is found out by opening it as one. Files, special files
        // and links fail here and stay leaves of the walk.
        const int sub = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (sub >= 0) {
            walkOrderInto(sub, relative, paths);
            ::close(sub);
        }
    }
}

QByteArrayList walkOrder(const QString &root)
{
    // The list begins with the empty path, which stands for the root itself, just as the entries
    // of a backup do.
    QByteArrayList paths{ QByteArray() };
    const int fd = openDirectory(native(root));
    if (fd >= 0) {
        walkOrderInto(fd, QByteArray(), paths);
        ::close(fd);
    }
    return paths;
}

// Drops what lies at or below prefix.
QMap<QByteArray, QByteArray> without(QMap<QByteArray, QByteArray> entries, const QByteArrayList &prefixes)
{
    // The map is taken by value, so the caller's snapshot stays whole. erase returns the next
    // position, which is why the loop has no step of its own.
    for (auto it = entries.begin(); it != entries.end();) {
        const bool drop = std::any_of(prefixes.cbegin(), prefixes.cend(), [&](const QByteArray &prefix) {
            // The slash keeps the match to whole names: "log" drops "log/today.txt" and leaves
            // "logs/old.txt".
            return it.key() == prefix || it.key().startsWith(prefix + '/');
        });
        it = drop ? entries.erase(it) : std::next(it);
    }
    return entries;
}

// Produces the text for a failed comparison, one line for each path that is missing, different or
// unexpected. Of a differing state the first 60 bytes are shown, so that a large file does not
// flood the log.
QString differences(const QMap<QByteArray, QByteArray> &expected, const QMap<QByteArray, QByteArray> &actual)
{
    QStringList lines;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!actual.contains(it.key()))
            lines << "missing: " + QString::fromUtf8(it.key());
        else if (actual.value(it.key()) != it.value())
            lines << "differs: " + QString::fromUtf8(it.key()) + " ("
                            + QString::fromUtf8(actual.value(it.key()).left(60)) + ")";
    }
    for (auto it = actual.cbegin(); it != actual.cend(); ++it) {
        if (!expected.contains(it.key()))
            lines << "unexpected: " + QString::fromUtf8(it.key());
    }
    return lines.join(QLatin1Char('\n'));
}

// Evaluates each argument once, which matters because a snapshot reads the whole tree and could
// differ the second time. QVERIFY2 returns from the enclosing function on failure, so the macro
// belongs directly in a test function. The loop around it makes it one statement, usable after an
// if without braces.
#define COMPARE_TREES(actual, expected) \
    do { \
        const auto actual_ = (actual); \
        const auto expected_ = (expected); \
        QVERIFY2(actual_ == expected_, qPrintable(differences(expected_, actual_))); \
    } while (false)

// The message create() gives for an entry it cannot save, with the path relative to the
// installation and "." for the installation itself.
QString backupText(const QString &relativePath)
{
    return QStringLiteral("Не удалось сохранить резервную копию: ") + relativePath;
}

// The message of a failed restore names one entry and counts the others: with further = 3 four
// entries failed altogether. With no others the second line is left out.
QString restoreText(const QString &relativePath, const QString &backupDir, int further = 0)
{
    QString text = QStringLiteral("Не удалось восстановить %1. Резервная копия сохранена: %2")
                           .arg(relativePath, backupDir);
    if (further > 0)
        text += QStringLiteral("\nЕщё ошибок восстановления: %1.").arg(further);
    return text;
}

// Gives a tree to nobody, so that the unprivileged scope below may change it.
bool giveToNobody(const QString &root)
{
    // Outside root the tree already belongs to the user who runs the test. As root, call this when
    // the fixture is complete, since entries made later would belong to root again.
    if (::geteuid() != 0)
        return true;
    // The iterator below yields what lies under the root but not the root itself, so that is done
    // first. lchown changes a link and not its target.
    if (::lchown(native(root).constData(), Nobody, Nobody) != 0)
        return false;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (::lchown(native(it.next()).constData(), Nobody, Nobody) != 0)
            return false;
    }
    return true;
}

// Root passes every permission check; for the cases that need a refused access the process takes
// on the identity of "nobody" until the scope ends. Outside root this changes nothing.
class UnprivilegedScope
{
public:
    // Just the effective ids change and the real ones stay root's, which is what allows the
    // destructor to go back. If a step fails, isOk() stays false and the test must stop, since it
    // would otherwise run with root's rights and prove nothing.
    UnprivilegedScope()
    {
        if (::geteuid() != 0) {
            m_ok = true;
            return;
        }
        const passwd *nobody = ::getpwnam("nobody");
        if (!nobody)
            return;
        // The group has to change while the process is still root; after the change of user it
        // would no longer have the right to take this group.
        if (::setegid(nobody->pw_gid) != 0)
            return;
        m_groupChanged = true;
        if (::seteuid(nobody->pw_uid) != 0)
            return;
        m_userChanged = true;
        m_ok = true;
    }
    ~UnprivilegedScope()
    {
        // Undoes the steps in reverse order, and just those that were taken, so a constructor that
        // stopped halfway is undone correctly too.
        if (m_userChanged)
            (void)::seteuid(0);
        if (m_groupChanged)
            (void)::setegid(0);
    }
    UnprivilegedScope(const UnprivilegedScope &) = delete;
    UnprivilegedScope &operator=(const UnprivilegedScope &) = delete;

    bool isOk() const { return m_ok; }

private:
    bool m_ok = false;
    bool m_groupChanged = false;
    bool m_userChanged = false;
};

// The extended attributes of every entry below root that has any, as "name=value" lines.
QMap<QByteArray, QByteArray> attributeSnapshot(const QString &root)
{
    // The map is keyed by the path relative to the root, the root itself being ".". Entries
    // without attributes do not appear, so its size is the number of entries that carry some.
    QMap<QByteArray, QByteArray> result;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QStringList paths{ root };
    while (it.hasNext())
        paths << it.next();
    for (const QString &path : std::as_const(paths)) {
        const QByteArray name = native(path);
        char list[65536];
        // The calls beginning with l look at a link itself and do not follow it, so the attributes
        // of a target outside the tree are not collected by mistake.
        const ssize_t size = ::llistxattr(name.constData(), list, sizeof list);
        if (size <= 0)
            continue;
        QByteArrayList lines;
        // The system gives the names one after another, each ended by a NUL, so the split leaves
        // an empty piece at the end, which is skipped.
        for (const QByteArray &attribute : QByteArray(list, int(size)).split('\0')) {
            if (attribute.isEmpty())
                continue;
            char value[65536];
            const ssize_t length = ::lgetxattr(name.constData(), attribute.constData(), value, sizeof value);
            // Values may be binary, as those of ACLs and capabilities are, so they are written in
            // hexadecimal.
            lines << attribute + '=' + QByteArray(value, int(qMax<ssize_t>(length, 0))).toHex();
        }
        // The order in which a file system lists attributes carries no meaning and may differ
        // after they are set again, so the lines are sorted before they are compared.
        std::sort(lines.begin(), lines.end());
        result.insert(native(QDir(root).relativeFilePath(path)), lines.join('\n'));
    }
    return result;
}

bool setAttribute(const QString &path, const char *name, const QByteArray &value)
{
    return ::lsetxattr(native(path).constData(), name, value.constData(), size_t(value.size()), 0) == 0;
}

// True just for a program that started, ended by itself within 60 seconds and returned 0. Messages
// and errors go into one text, which the callers print when the step fails.
bool run(const QString &program, const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ok = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return ok;
}

// A file system mounted for one test and unmounted with it.
class Mount
{
public:
    Mount() = default;
    ~Mount()
    {
        // A lazy unmount takes the file system away from the tree even if something still has a
        // file open in it. The Mount must be declared before the backup that lives on it, so that
        // the backup is destroyed first.
        if (!m_point.isEmpty())
            ::umount2(native(m_point).constData(), MNT_DETACH);
    }
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;

    // The mount covers whatever was at the point. The path is remembered once the mount has
    // succeeded, so a failed attempt leaves nothing for the destructor to undo.
    bool tmpfs(const QString &point)
    {
        if (!QDir().mkpath(point) || ::mount("tmpfs", native(point).constData(), "tmpfs", 0, "size=64m") != 0)
            return false;
        m_point = point;
        return true;
    }
    // An ext4 image of 128-byte inodes, whose times are whole seconds.
    bool ext4Seconds(const QString &image, const QString &point, QString &output)
    {
        // truncate makes a sparse file, and -F lets mkfs work on a file that is no block device.
        // Inodes of 128 bytes have no room for the extra fields in which ext4 keeps the fractions
        // of a second.
        if (!QDir().mkpath(point) || !run("truncate", { "-s", "32M", image }, &output)
            || !run("mkfs.ext4", { "-q", "-F", "-I", "128", image }, &output)
            || !run("mount", { "-o", "loop", image, point }, &output)) {
            return false;
        }
        m_point = point;
        return true;
    }

private:
    QString m_point;
};

// The soft limit of open descriptors, lowered for one scope.
class DescriptorLimit
{
public:
    // Lowers the soft limit and leaves the hard one, so the old value can be set again without
    // privileges. Descriptors that are already open stay usable; the limit stops new ones from
    // being numbered at or above it.
    explicit DescriptorLimit(rlim_t limit)
    {
        if (::getrlimit(RLIMIT_NOFILE, &m_old) != 0)
            return;
        rlimit lower = m_old;
        lower.rlim_cur = limit;
        m_ok = ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
    }
    ~DescriptorLimit()
    {
        if (m_ok)
            ::setrlimit(RLIMIT_NOFILE, &m_old);
    }
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;
    bool isOk() const { return m_ok; }

private:
    rlimit m_old {};
    bool m_ok = false;
};

// The entries are links that may lead to pipes or sockets, and QDir lists those when System is
// given. The descriptor used for the listing is counted too.
int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
}

// Where displaced.list says each item went, by the path it stood at.
QMap<QByteArray, QByteArray> displacedItems(const QString &backupDir)
{
    // Reads lines such as "displaced/1 lib/core.dat", where the first field is the place in the
    // backup directory and the second the path in the installation, and maps the second to the
    // first. Percent-encoding keeps blanks and line feeds in names from breaking up a line.
    QMap<QByteArray, QByteArray> items;
    for (const QByteArray &line : readFile(backupDir + "/displaced.list").split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // Skips the empty piece after the last line feed. When the installation itself was moved,
        // its path is empty but the blank before it is there, so that line still has two fields.
        if (fields.size() == 2)
            items.insert(QByteArray::fromPercentEncoding(fields.at(1)), QByteArray::fromPercentEncoding(fields.at(0)));
    }
    return items;
}

} // namespace

// The tests follow one course: build a tree, take a backup, change the tree as an update would,
// restore, and compare snapshots from before and after. They also read and set private members of
// UpdateBackup, such as m_entries, m_threads and m_keep, to look at the record or to force a case.
class tst_UpdateBackup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void parentChoice_data();
    void parentChoice();
    void walk();
    void refusedEntries_data();
    void refusedEntries();
    void unreadableSource();
    void copyData_data();
    void copyData();
    void copyDataFailure_data();
    void copyDataFailure();
    void restoreAfterUpdate();
    void exactWayBack_data();
    void exactWayBack();
    void extendedAttributes();
    void aclAndCapability();
    void sameSecondChange();
    void descriptorLimit_data();
    void descriptorLimit();
    void keptChanges();
    void manifestBounded_data();
    void manifestBounded();
    void oddNames();
    void linksPlantedOutside_data();
    void linksPlantedOutside();
    void typeSwaps_data();
    void typeSwaps();
    void installationLinks_data();
    void installationLinks();
    void wholeInstallationDeleted();
    void modesRestored();
    void ownersKept();
    void untouchedEntriesLeftAlone();
    void fullDisk_data();
    void fullDisk();
    void severalFailures();
    void wideDirectories_data();
    void wideDirectories();
    void wideReadOnlyDirectory_data();
    void wideReadOnlyDirectory();
    void ownFilesExcluded();
    void takeOver_data();
    void takeOver();
    void lifecycle_data();
    void lifecycle();
    void removalNeverFollowsLinks();
    void deepRemovalUnderLowLimit();

private:
    QString path(const QString &relative) const { return m_dir->filePath(relative); }
    QString tempPath() const { return path(QStringLiteral("tmp")); }
    QString install() const { return path(QStringLiteral("install")); }
    QStringList backupsInTemp() const { return backupsIn(tempPath()); }
    QString copyOf(const UpdateBackup &backup, const QString &relative) const
    {
        // The mirror lies in "files" below the backup directory, with the same relative paths as
        // the installation. Tests use this to check a copy or to damage it. It is meaningful while
        // the record has a directory.
        return backup.backupDirectory() + QStringLiteral("/files/") + relative;
    }
    static QStringList entryPaths(const UpdateBackup &backup);
    static QStringList backupsIn(const QString &dir);
    // Lets nobody reach the fixture and write the backup, whatever the umask.
    void openToNobody();

    // Holds "install" and "tmp" for one test. init() makes a new one each time, so what one test
    // leaves behind cannot reach the next.
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_oldTmpDir;
};

void tst_UpdateBackup::initTestCase()
{
    // Saved once for the whole suite, before init() first points the variable at a fixture.
    m_oldTmpDir = qgetenv("TMPDIR");
}

void tst_UpdateBackup::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Backups go to the system temporary directory; each test gets its own.
    QVERIFY(QDir().mkpath(tempPath()));
    qputenv("TMPDIR", native(tempPath()));
    // Makes sure that Qt has taken up the changed variable; otherwise the backups would go to the
    // real temporary directory, and the checks that nothing is left behind would look in the wrong
    // place.
    QCOMPARE(QDir::tempPath(), tempPath());
}

void tst_UpdateBackup::cleanup()
{
    qputenv("TMPDIR", m_oldTmpDir);
    // QTemporaryDir cannot remove paths this long, unreadable directories or names of any bytes.
    QVERIFY(UpdateBackupTree::removeAll(m_dir->path()));
    m_dir.reset();
}

// The backup directories and their locks in dir.
QStringList tst_UpdateBackup::backupsIn(const QString &dir)
{
    return QDir(dir).entryList({ QStringLiteral("Quorvanta-update-backup-*") },
                               QDir::AllEntries | QDir::Hidden | QDir::System);
}

QStringList tst_UpdateBackup::entryPaths(const UpdateBackup &backup)
{
    // Sorted, so a comparison says which entries there are and not in which order they were taken;
    // wideDirectories checks the order. The conversion from UTF-8 makes this unsuitable for names
    // of other bytes.
    QStringList paths;
    for (const UpdateBackupEntry &entry : backup.m_entries)
        paths << QString::fromUtf8(entry.path);
    paths.sort();
    return paths;
}

void tst_UpdateBackup::openToNobody()
{
    // QTemporaryDir makes its directory for the owner alone, so another user could not even pass
    // through it. The temporary directory must be writable as well, since the backup is created
    // there.
    QCOMPARE(::chmod(native(m_dir->path()).constData(), 0755), 0);
    QCOMPARE(::chmod(native(tempPath()).constData(), 0777), 0);
}

void tst_UpdateBackup::parentChoice_data()
{
    // Paths are relative to the fixture tree unless absolute; an empty parent means refusal.
    QTest::addColumn<QString>("installDir");
    QTest::addColumn<QString>("tempDir");
    // "." is the tree itself, the directory in which the installation stands. That is where the
    // backup must go when the temporary directory turns out to lie inside the installation.
    QTest::addColumn<QString>("expectedParent");
    QTest::addColumn<QString>("createError");

    const QString noParent = QStringLiteral("Не удалось выбрать каталог резервной копии вне установки.");
    QTest::newRow("temp outside") << "app" << "tmp" << "tmp" << "";
    QTest::newRow("temp inside") << "app" << "app/tmp" << "." << "";
    QTest::newRow("temp deep inside") << "app" << "app/tmp/deeper" << "." << "";
    QTest::newRow("temp is the installation") << "app" << "app" << "." << "";
    // "APP" is a directory of its own on this file system, yet counts as the installation.
    QTest::newRow("temp in other letter case") << "app" << "APP/Temp" << "." << "";
    QTest::newRow("installation in other letter case") << "APP" << "app/tmp" << "." << "";
    // "appdata" begins with "app", so a comparison of bare strings would take this directory for a
    // part of the installation. The check has to compare whole path components.
    QTest::newRow("sibling with the same beginning")
            << "app" << "appdata/Local/Temp" << "appdata/Local/Temp" << "";
    // Followed through the link, the temporary directory lies in the installation.
    QTest::newRow("temp linked into the installation") << "app" << "links/tmp" << "." << "";
    // The parent is the directory beside the real installation, not "links", where the link to it
    // stands.
    QTest::newRow("installation through a link") << "links/app" << "app/tmp" << "." << "";
    // Nothing to take: the installation directory itself cannot be opened.
    QTest::newRow("missing installation") << "missing" << "tmp" << "tmp" << backupText(".");
    // Nothing can be created below /proc, so a faulty check fails here instead of walking "/".
    QTest::newRow("installation at the root") << "/" << "/proc" << "" << noParent;
}

void tst_UpdateBackup::parentChoice()
{
    QFETCH(QString, installDir);
    QFETCH(QString, tempDir);
    QFETCH(QString, expectedParent);
    QFETCH(QString, createError);

    const QString tree = path(QStringLiteral("tree"));
    // Leaves absolute paths alone, which the row with "/" and "/proc" needs, and puts the others
    // below the fixture tree.
    const auto inTree = [&](const QString &relative) {
        return relative.startsWith(QLatin1Char('/')) ? relative : tree + QLatin1Char('/') + relative;
    };
    QVERIFY(writeFile(tree + "/app/client", "client"));
    QVERIFY(QDir().mkpath(tree + "/app/tmp/deeper"));
    QVERIFY(writeFile(tree + "/APP/CLIENT", "other client"));
    QVERIFY(QDir().mkpath(tree + "/APP/Temp"));
    QVERIFY(QDir().mkpath(tree + "/appdata/Local/Temp"));
    QVERIFY(QDir().mkpath(tree + "/tmp"));
    QVERIFY(makeLink("../app/tmp", tree + "/links/tmp"));
    QVERIFY(makeLink("../app", tree + "/links/app"));
    // Confirms that APP does not lead to app here. The rows about letter case need two separate
    // directories that are nevertheless treated as one installation.
    QVERIFY(!QFileInfo(tree + "/APP").canonicalFilePath().endsWith(QLatin1String("/app")));

    qputenv("TMPDIR", native(inTree(tempDir)));
    UpdateBackup backup;
    QString error = ErrorSentinel;
    const bool created = backup.create(inTree(installDir), UpdateLocation::outsideInstallation(inTree(installDir)), error);
    // The record keeps the path as the caller spelt it, links included, also after a refusal.
    QCOMPARE(backup.m_installDir, inTree(installDir));
    QCOMPARE(created, createError.isEmpty());
    QCOMPARE(error, created ? ErrorSentinel : createError);
    QCOMPARE(backup.m_restorable, created);
    if (!created) {
        // A refused backup leaves nothing behind, not even while the record lives.
        QVERIFY(backup.backupDirectory().isEmpty());
        // The row with no expected parent has no place to look in; for the other refused row the
        // chosen parent must hold no backup.
        if (!expectedParent.isEmpty())
            QCOMPARE(backupsIn(inTree(expectedParent)), QStringList());
        return;
    }

    const QFileInfo backupDir(backup.backupDirectory());
    QVERIFY(backupDir.isDir());
    // Both sides are resolved, because the expected parent may be spelt with "." at its end.
    QCOMPARE(QFileInfo(backupDir.absolutePath()).canonicalFilePath(),
             QFileInfo(inTree(expectedParent)).canonicalFilePath());
    QVERIFY2(QRegularExpression(QStringLiteral("^Quorvanta-update-backup-[^/]{6}$"))
                     .match(backupDir.fileName())
                     .hasMatch(),
             qPrintable(backupDir.fileName()));
    // The letter case is folded and a slash is added, so that neither another spelling of the
    // installation nor a sibling with the same beginning gives a wrong answer.
    const QString installation = QFileInfo(inTree(installDir)).canonicalFilePath().toCaseFolded();
    QVERIFY(!backupDir.canonicalFilePath().toCaseFolded().startsWith(installation + '/'));
    // The mirror holds every entry of the installation.
    const auto copies = snapshot(backupDir.filePath() + "/files");
    // The path is resolved first because openDirectory refuses links. For the installation reached
    // through a link the snapshot would otherwise be empty, which the next check would report.
    const auto expected = snapshot(QFileInfo(inTree(installDir)).canonicalFilePath());
    QVERIFY(!expected.isEmpty());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(copies.contains(it.key()), it.key().constData());
}

void tst_UpdateBackup::walk()
{
    // Several of these nearly match an excluded name: "logs" at the top, and "log", "Downloads"
    // and the web cache below "plugins". They must be copied, since an exclusion applies to a
    // whole name directly below the installation.
    const QStringList copied = {
        QStringLiteral("client"),
        QStringLiteral("log.txt"),
        QStringLiteral("logs/old.txt"),
        QStringLiteral("plugins/log/trace.txt"),
        QStringLiteral("plugins/Downloads/cache.bin"),
        QStringLiteral("plugins/quorvanta-web-cache/index"),
        QStringLiteral(".hidden"),
        QStringLiteral(".config/settings.ini"),
        QStringLiteral("empty.dat"),
        QStringLiteral("readonly.txt"),
        QStringLiteral("Документы/файл с пробелом.txt"),
        QStringLiteral("name with blanks.txt"),
        QStringLiteral("a/b/c/d/e/deep.bin"),
    };
    // The same names in different letter cases and kinds: "log" is a plain file here while "LOG"
    // is a directory. Both must be left out.
    const QStringList excluded = {
        QStringLiteral("log"),
        QStringLiteral("LOG/today.txt"),
        QStringLiteral("Downloads/update.7z"),
        QStringLiteral("downloads/partial.part"),
        QStringLiteral("Quorvanta-Web-Cache/index"),
        QStringLiteral("quorvanta-web-cache/sub/entry"),
    };
    int seed = 0;
    for (const QString &file : copied + excluded) {
        // The size and the bytes grow with the seed, 100 bytes for the first file and 137 for the
        // second, so a copy stored under the wrong name would show.
        QVERIFY2(writeFile(install() + '/' + file, pattern(100 + seed * 37, seed)), qPrintable(file));
        ++seed;
    }
    // More than two chunks, so that the chunks are joined in order.
    QVERIFY(writeFile(install() + "/client", pattern(2 * 0x100000 + 0x80003, 99), 0755));
    QVERIFY(writeFile(install() + "/empty.dat", QByteArray()));
    QVERIFY(writeFile(install() + "/.config/settings.ini", "secret=1\n", 0600));
    QVERIFY(writeFile(install() + "/readonly.txt", "read only\n", 0444));
    // Inside the excluded entries none of these may fail the walk or block it.
    QVERIFY(makeLink("../client", install() + "/Downloads/link-to-client"));
    QVERIFY(makeLink("missing", install() + "/LOG/dangling"));
    QVERIFY(makeFifo(install() + "/Quorvanta-Web-Cache/control.fifo"));
    QVERIFY(makeLink("../plugins", install() + "/Downloads/link-to-plugins"));
    // A directory without files is recorded, and so its mode.
    QVERIFY(QDir().mkpath(install() + "/emptydir/nested"));
    // A mode that a directory would not get by default, so finding it in the record proves that it
    // was read from the disk.
    QCOMPARE(::chmod(native(install() + "/emptydir/nested").constData(), 0710), 0);

    UpdateBackup backup;
    QString error = ErrorSentinel;
    QVERIFY2(backup.create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));
    QCOMPARE(error, ErrorSentinel);
    QVERIFY(backup.m_restorable);

    QStringList expected = copied;
    for (const QString &file : copied) {
        // Adds the directories above each copied file: "a/b/c/d/e/deep.bin" brings in "a/b/c/d/e",
        // then "a/b/c/d", and so on up to "a". QFileInfo gives "." for a name without a directory,
        // which ends the loop.
        for (QString dir = QFileInfo(file).path(); dir != QLatin1String("."); dir = QFileInfo(dir).path())
            expected << dir;
    }
    expected << "" << "emptydir" << "emptydir/nested";
    expected.removeDuplicates();
    expected.sort();
    QCOMPARE(entryPaths(backup), expected);
    // The installation itself comes first with an empty path, so that a restore in this order has
    // the root before anything in it.
    QVERIFY(backup.m_entries.first().path.isEmpty());

    // Every copy holds its file's bytes; the manifest holds every mode.
    for (const UpdateBackupEntry &entry : std::as_const(backup.m_entries)) {
        const QString file = entry.path.isEmpty() ? install() : install() + '/' + QString::fromUtf8(entry.path);
        // The mode is compared for directories and files alike; bytes are compared just for files.
        QCOMPARE(int(entry.status.mode), modeOf(file));
        if (entry.status.type == UpdateBackupStatus::File)
            QVERIFY2(readFile(copyOf(backup, QString::fromUtf8(entry.path))) == readFile(file),
                     entry.path.constData());
    }
    QVERIFY(QFileInfo(copyOf(backup, "emptydir/nested")).isDir());

    // What the manifest on disk says is what the record holds.
    QString root;
    qint64 time = 0;
    QList<UpdateBackupEntry> read;
    // Reads the manifest as a later process would, with nothing but the directory to go by. The
    // entries must match one by one and in the same order, since a restore after a crash has no
    // other record.
    QVERIFY(UpdateBackupManifest::read(backup.backupDirectory(), root, time, read));
    QCOMPARE(root, QFileInfo(install()).canonicalFilePath());
    QCOMPARE(time, backup.m_time);
    QCOMPARE(read.size(), backup.m_entries.size());
    for (int i = 0; i < read.size(); ++i) {
        QCOMPARE(read.at(i).path, backup.m_entries.at(i).path);
        QCOMPARE(read.at(i).status.mode, backup.m_entries.at(i).status.mode);
        QVERIFY(read.at(i).status.identity == backup.m_entries.at(i).status.identity);
        QCOMPARE(read.at(i).status.size, backup.m_entries.at(i).status.size);
    }
}

void tst_UpdateBackup::refusedEntries_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("kind");

    // Opening a FIFO for reading would wait for a writer for good.
    QTest::newRow("FIFO") << "run/control.fifo" << "fifo";
    QTest::newRow("socket") << "run/control.socket" << "socket";
    // Entered but not listed: its files would be left out without a word.
    QTest::newRow("unlistable directory") << "plugins/hidden" << "unlistable";
    QTest::newRow("unlistable at the top") << "secrets" << "unlistable";
}

void tst_UpdateBackup::refusedEntries()
{
    QFETCH(QString, entry);
    QFETCH(QString, kind);

    // Ordinary files beside the refused entry give the backup something to copy, so the check that
    // nothing remains is put to the test.
    QVERIFY(writeFile(install() + "/client", "client", 0755));
    QVERIFY(writeFile(install() + "/plugins/x/lib.so", "lib"));
    const QString entryPath = install() + '/' + entry;
    if (kind == "fifo") {
        QVERIFY(makeFifo(entryPath));
    } else if (kind == "socket") {
        QVERIFY(makeSocket(entryPath));
    } else {
        QVERIFY(writeFile(entryPath + "/inside.txt", "inside"));
        // The owner may enter the directory and write to it but not list it. Root would list it
        // regardless, which is why create() runs in an unprivileged scope.
        QCOMPARE(::chmod(native(entryPath).constData(), 0311), 0);
    }
    openToNobody();
    QVERIFY(giveToNobody(install()));

    UpdateBackup backup;
    QString error = ErrorSentinel;
    bool created = true;
    {
        // The scope covers just the call under test, so that the checks after it run with the
        // rights of the user who started the suite.
        UnprivilegedScope scope;
        QVERIFY(scope.isOk());
        created = backup.create(install(), UpdateLocation::outsideInstallation(install()), error);
    }
    QVERIFY(!created);
    QCOMPARE(error, backupText(entry));
    QVERIFY(!backup.m_restorable);
    // The partial copy is gone at once: on a full disk its space is wanted back.
    QVERIFY(backup.backupDirectory().isEmpty());
    QCOMPARE(backupsInTemp(), QStringList());

    // An incomplete backup is never put back.
    QVERIFY(writeFile(install() + "/client", "changed by the update", 0755));
    const auto before = snapshot(install());
    error = ErrorSentinel;
    // Restoring a record that is not restorable reports success and does nothing. The changed
    // "client" proves it: a real restore would have put the old bytes back.
    QVERIFY(backup.restore(error));
    QCOMPARE(error, ErrorSentinel);
    COMPARE_TREES(snapshot(install()), before);
}

void tst_UpdateBackup::unreadableSource()
{
    QVERIFY(writeFile(install() + "/a.txt", "a"));
    QVERIFY(writeFile(install() + "/b/c.txt", "c"));
    QVERIFY(writeFile(install() + "/deep/secret/secret.bin", "secret", 0000));
    openToNobody();
    QVERIFY(giveToNobody(install()));
    // For the root run the file goes back to root, so "nobody" is neither its owner nor allowed to
    // read it. This has to follow giveToNobody, which would give the file away again. In other
    // runs the mode 0000 is enough, as it stops the owner too.
    if (::geteuid() == 0)
        QCOMPARE(::chown(native(install() + "/deep/secret/secret.bin").constData(), 0, 0), 0);

    UpdateBackup backup;
    QString error = ErrorSentinel;
    bool created = true;
    {
        UnprivilegedScope scope;
        QVERIFY(scope.isOk());
        created = backup.create(install(), UpdateLocation::outsideInstallation(install()), error);
    }
    QVERIFY(!created);
    // The message names the very file, several levels down, and not the directory it lies in.
    QCOMPARE(error, backupText(QStringLiteral("deep/secret/secret.bin")));
    QVERIFY(!backup.m_restorable);
    QCOMPARE(backupsInTemp(), QStringList());
}

void tst_UpdateBackup::copyData_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("kernel");

    // Both ways of copying get the same sizes. They lie around 0x100000 bytes, where an error of
    // one in the loop would lose or repeat data; the last one, 3145745 bytes, needs three full
    // chunks and a rest of 17.
    for (const bool kernel : { true, false }) {
        const char *way = kernel ? "kernel" : "chunks";
        QTest::addRow("%s: empty", way) << qint64(0) << kernel;
        QTest::addRow("%s: one byte", way) << qint64(1) << kernel;
        QTest::addRow("%s: one byte short of a chunk", way) << qint64(0xfffff) << kernel;
        QTest::addRow("%s: exactly one chunk", way) << qint64(0x100000) << kernel;
        QTest::addRow("%s: one byte past a chunk", way) << qint64(0x100001) << kernel;
        QTest::addRow("%s: several chunks", way) << qint64(3 * 0x100000 + 17) << kernel;
    }
}

void tst_UpdateBackup::copyData()
{
    QFETCH(qint64, size);
    QFETCH(bool, kernel);

    QVERIFY(writeFile(path("source.bin"), pattern(size, 1)));
    const int in = ::open(native(path("source.bin")).constData(), O_RDONLY);
    // O_EXCL makes sure that the target is new, so its bytes can come from this copy alone.
    const int out = ::open(native(path("target.bin")).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    QVERIFY(in >= 0 && out >= 0);
    const bool copied = UpdateBackupPosix::copyData(
            in, out, kernel ? UpdateBackupPosix::CopyMethod::Kernel : UpdateBackupPosix::CopyMethod::Chunks);
    ::close(in);
    ::close(out);
    QVERIFY(copied);
    QVERIFY(readFile(path("target.bin")) == pattern(size, 1));
}

void tst_UpdateBackup::copyDataFailure_data()
{
    QTest::addColumn<bool>("kernel");
    QTest::newRow("kernel") << true;
    QTest::newRow("chunks") << false;
}

void tst_UpdateBackup::copyDataFailure()
{
    // The size limit stops writes for root too, as a full disk does.
    QFETCH(bool, kernel);
    QVERIFY(writeFile(path("source.bin"), pattern(3 * 0x100000, 1)));
    const int in = ::open(native(path("source.bin")).constData(), O_RDONLY);
    const int out = ::open(native(path("target.bin")).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    QVERIFY(in >= 0 && out >= 0);
    bool copied = true;
    {
        // The limit is 0x180000 bytes and the source has 0x300000. The first chunk fits and the
        // second runs past the limit, so the copy fails in the middle and not at its first write.
        FileSizeLimit limit(0x100000 + 0x80000);
        QVERIFY(limit.isOk());
        copied = UpdateBackupPosix::copyData(
                in, out, kernel ? UpdateBackupPosix::CopyMethod::Kernel : UpdateBackupPosix::CopyMethod::Chunks);
    }
    ::close(in);
    ::close(out);
    QVERIFY(!copied);
}

void tst_UpdateBackup::restoreAfterUpdate()
{
    QVERIFY(writeFile(install() + "/client", pattern(0x100000 + 300, 1), 0755));
    QVERIFY(writeFile(install() + "/lib/libcore.so", pattern(5000, 2), 0755));
    QVERIFY(writeFile(install() + "/plugins/old/libold.so", pattern(700, 3)));
    QVERIFY(writeFile(install() + "/plugins/old/nested/data.bin", pattern(70, 4)));
    QVERIFY(writeFile(install() + "/share/doc/readme.txt", "readme\n", 0444));
    QVERIFY(writeFile(install() + "/config.ini", "a=1\n", 0600));
    QVERIFY(writeFile(install() + "/Документы/файл с пробелом.txt", "текст"));
    QVERIFY(writeFile(install() + "/empty", QByteArray()));
    QVERIFY(writeFile(install() + "/log/today.txt", "before"));
    QVERIFY(QDir().mkpath(install() + "/cache/empty"));
    // Taken with times, because the restore must bring back the modification time of files and
    // links besides their bytes and modes.
    const auto original = snapshot(install(), Detail::Times);

    // Held by a pointer so that the test can end the record's life at a chosen moment and look at
    // what happens to its directory.
    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));

    // The update changes, truncates, deletes (with their directories) and adds files.
    QVERIFY(writeFile(install() + "/client", pattern(0x200000, 9), 0644));
    QVERIFY(writeFile(install() + "/lib/libcore.so", QByteArray(), 0755));
    QVERIFY(removeTree(install() + "/plugins/old"));
    QVERIFY(removeTree(install() + "/share"));
    QVERIFY(removeTree(install() + "/cache"));
    QVERIFY(writeFile(install() + "/config.ini", "a=2\nb=3\n", 0644));
    QVERIFY(writeFile(install() + "/Документы/файл с пробелом.txt", "новый текст"));
    QVERIFY(writeFile(install() + "/empty", "no longer empty"));
    QVERIFY(writeFile(install() + "/plugins/new/libnew.so", "new"));
    QVERIFY(writeFile(install() + "/added.txt", "added"));
    QVERIFY(writeFile(install() + "/log/today.txt", "after"));
    // Taken after the update with inodes, to show later that the excluded log was not even
    // rewritten.
    const auto changed = snapshot(install(), Detail::Identity);

    error = ErrorSentinel;
    QVERIFY2(backup->restore(error), qPrintable(error));
    QCOMPARE(error, ErrorSentinel);
    // After a complete restore the backup has done its work and is no longer restorable, which
    // lets the directory go together with the record.
    QVERIFY(!backup->m_restorable);

    // Everything is back with its modification time, and nothing else is there: what the update
    // added went aside. What lies in the excluded entries is not touched.
    const auto restored = snapshot(install(), Detail::Identity);
    COMPARE_TREES(without(snapshot(install(), Detail::Times), { "log" }), without(original, { "log" }));
    QCOMPARE(restored.value("log/today.txt"), changed.value("log/today.txt"));

    // The update's versions of what was put back, and what it added, stay beside the copy until
    // the record goes.
    const QString backupDir = backup->backupDirectory();
    QMap<QByteArray, QByteArray> kept;
    for (const QByteArray &line : readFile(backupDir + "/displaced.list").split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 2)
            kept.insert(QByteArray::fromPercentEncoding(fields.at(1)), QByteArray::fromPercentEncoding(fields.at(0)));
    }
    // Five changed files, "added.txt", and "plugins/new" as one item with all it holds. What the
    // update deleted left nothing to move, and the log is excluded.
    QCOMPARE(kept.size(), 7);
    QCOMPARE(readFile(backupDir + '/' + QString::fromUtf8(kept.value("added.txt"))), QByteArray("added"));
    QCOMPARE(readFile(backupDir + '/' + QString::fromUtf8(kept.value("plugins/new")) + "/libnew.so"),
             QByteArray("new"));
    QCOMPARE(readFile(backupDir + '/' + QString::fromUtf8(kept.value("config.ini"))), QByteArray("a=2\nb=3\n"));
    QCOMPARE(readFile(backupDir + '/' + QString::fromUtf8(kept.value("empty"))), QByteArray("no longer empty"));
    QVERIFY(QFileInfo(backupDir + "/manifest").isFile());
    backup.reset();
    QVERIFY(!QFileInfo::exists(backupDir));
}

void tst_UpdateBackup::exactWayBack_data()
{
    // Two kinds of update, each with the backup on the installation's file system and on another
    // one, where moving something aside cannot be done by a plain rename.
    QTest::addColumn<QString>("update");
    QTest::addColumn<bool>("otherFileSystem");

    for (const bool other : { false, true }) {
        const char *where = other ? ", backup on another file system" : "";
        QTest::addRow("adds files and directories%s", where) << "adds" << other;
        QTest::addRow("killed mid-write%s", where) << "killed" << other;
    }
}

// A failed update leaves the installation exactly as it was: what it added goes aside, into the
// backup directory, also when that lies on another file system.
void tst_UpdateBackup::exactWayBack()
{
    QFETCH(QString, update);
    QFETCH(bool, otherFileSystem);

    Mount mount;
    if (otherFileSystem) {
        if (::geteuid() != 0)
            QSKIP("mounting a file system for the backup needs root; the root run covers this");
        // The mount lies over the temporary directory, so the backup is made on it while the
        // installation stays where it was.
        QVERIFY(mount.tmpfs(tempPath()));
    }
    QVERIFY(writeFile(install() + "/client", pattern(3000, 1), 0755));
    QVERIFY(writeFile(install() + "/lib/core.so", pattern(0x30000, 2), 0755));
    QVERIFY(writeFile(install() + "/plugins/audio.so", pattern(2000, 3)));
    QVERIFY(writeFile(install() + "/share/readme.txt", "readme"));
    QVERIFY(writeFile(path("outside/document.txt"), "the user's document"));
    const auto original = snapshot(install(), Detail::Times);
    // With inodes and times, because a restore that followed the planted link might rewrite the
    // document with the same bytes.
    const auto outside = snapshot(path("outside"), Detail::Identity);

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));
    struct stat a, b;
    QVERIFY(statRaw(native(install()), a) && statRaw(native(backup->backupDirectory()), b));
    // Confirms that the row tests what it claims: different devices just when another file system
    // was asked for.
    QCOMPARE(a.st_dev != b.st_dev, otherFileSystem);

    // What each item must be in displaced/: its bytes, or "link", "dir" or "fifo".
    QMap<QByteArray, QByteArray> added;
    // Both kinds of update overwrite this file, so its displaced copy can be checked at the end
    // for either.
    QVERIFY(writeFile(install() + "/lib/core.so", pattern(0x40000, 9), 0755));
    if (update == "adds") {
        QVERIFY(writeFile(install() + "/plugins/voice.so", "voice"));
        QVERIFY(writeFile(install() + "/plugins/new/deep/codec.dat", pattern(5000, 4), 0600));
        QVERIFY(QDir().mkpath(install() + "/installerResources/empty"));
        // These two names look like temporaries of a restore. They came with the update all the
        // same, so they must go aside like everything else it added and not be deleted.
        QVERIFY(writeFile(install() + "/.quorvanta-restore-7", "a stray temporary"));
        QVERIFY(writeFile(install() + "/share/.quorvanta-displaced-3", "a stray name"));
        QVERIFY(makeLink(native(path("outside/document.txt")), install() + "/plugins/link.so"));
        QVERIFY(makeFifo(install() + "/run.fifo"));
        // A new directory is one item, however much it holds: "plugins/new" is listed, and
        // "deep/codec.dat" moves along inside it.
        added = { { "plugins/voice.so", "voice" }, { "plugins/new", "dir" },
                  { "installerResources", "dir" }, { ".quorvanta-restore-7", "a stray temporary" },
                  { "share/.quorvanta-displaced-3", "a stray name" }, { "plugins/link.so", "link" },
                  { "run.fifo", "fifo" } };
    } else {
        // The tool was killed while it wrote a new file, and while it wrote one in place.
        QVERIFY(writeFile(install() + "/plugins/video.so", pattern(0x8000, 5).left(0x3000)));
        QVERIFY(writeFile(install() + "/plugins/audio.so", pattern(2000, 3).left(700)));
        // Just the new file counts as added. The half-written "audio.so" replaced an old file, so
        // the comparison with the original tree covers it.
        added = { { "plugins/video.so", pattern(0x8000, 5).left(0x3000) } };
    }

    error = ErrorSentinel;
    QVERIFY2(backup->restore(error), qPrintable(error));
    COMPARE_TREES(snapshot(install(), Detail::Times), original);

    const QString backupDir = backup->backupDirectory();
    const auto items = displacedItems(backupDir);
    for (auto it = added.cbegin(); it != added.cend(); ++it) {
        // Each addition must be listed, or a user could not tell where a file went.
        QVERIFY2(items.contains(it.key()), it.key().constData());
        const QString place = backupDir + '/' + QString::fromUtf8(items.value(it.key()));
        const QFileInfo info(place);
        // The words "link", "dir" and "fifo" name a kind, which is checked without opening the
        // entry, since reading the FIFO would block. Anything else is the expected content.
        if (it.value() == "link")
            QCOMPARE(QFile::encodeName(info.symLinkTarget()), native(path("outside/document.txt")));
        else if (it.value() == "dir")
            QVERIFY(info.isDir() && !info.isSymLink());
        else if (it.value() == "fifo")
            QVERIFY(!info.isFile() && info.exists());
        else
            QCOMPARE(readFile(place), it.value());
    }
    if (update == "adds") {
        // The content of a moved directory must have come along, including a file at depth and an
        // empty directory.
        QCOMPARE(readFile(backupDir + '/' + QString::fromUtf8(items.value("plugins/new")) + "/deep/codec.dat"),
                 pattern(5000, 4));
        QVERIFY(QFileInfo(backupDir + '/' + QString::fromUtf8(items.value("installerResources")) + "/empty").isDir());
    }
    QCOMPARE(readFile(backupDir + '/' + QString::fromUtf8(items.value("lib/core.so"))), pattern(0x40000, 9));
    COMPARE_TREES(snapshot(path("outside"), Detail::Identity), outside);
    backup.reset();
    QVERIFY(!QFileInfo::exists(backupDir));
}

// User attributes work for every user on the file systems the tests use.
void tst_UpdateBackup::extendedAttributes()
{
    QVERIFY(writeFile(install() + "/client", pattern(3000, 1), 0755));
    QVERIFY(writeFile(install() + "/rewritten.dat", "old"));
    QVERIFY(writeFile(install() + "/untouched.dat", "untouched"));
    QVERIFY(writeFile(install() + "/data/deleted.dat", "deleted"));
    QVERIFY(setAttribute(install() + "/rewritten.dat", "user.origin", "installer"));
    QVERIFY(setAttribute(install() + "/untouched.dat", "user.checksum", pattern(300, 2)));
    // An attribute with an empty value is not the same as no attribute, so a restore must keep the
    // difference.
    QVERIFY(setAttribute(install() + "/untouched.dat", "user.empty", QByteArray()));
    QVERIFY(setAttribute(install() + "/data", "user.kind", "data"));
    QVERIFY(setAttribute(install() + "/data/deleted.dat", "user.origin", "installer"));
    const auto original = snapshot(install(), Detail::Times);
    const auto attributes = attributeSnapshot(install());
    // The two files at the top, the directory "data" and the file in it. "client" has no
    // attributes and does not appear.
    QCOMPARE(attributes.size(), 4);

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));

    // A new file in place of one, the attributes of an unchanged file and of a directory
    // changed, a file gone with its attributes.
    QVERIFY(QFile::remove(install() + "/rewritten.dat"));
    QVERIFY(writeFile(install() + "/rewritten.dat", "new"));
    // The bytes of this file stay the same, so the restore cannot rely on the content alone to
    // find out what has changed.
    QCOMPARE(::lremovexattr(native(install() + "/untouched.dat").constData(), "user.checksum"), 0);
    QVERIFY(setAttribute(install() + "/untouched.dat", "user.added", "by the update"));
    QVERIFY(setAttribute(install() + "/data", "user.kind", "changed"));
    QVERIFY(QFile::remove(install() + "/data/deleted.dat"));
    // Guards the test itself: if the changes had not taken hold, the comparison after the restore
    // would prove nothing.
    QVERIFY(attributeSnapshot(install()) != attributes);

    error = ErrorSentinel;
    QVERIFY2(backup->restore(error), qPrintable(error));
    COMPARE_TREES(snapshot(install(), Detail::Times), original);
    COMPARE_TREES(attributeSnapshot(install()), attributes);
}

void tst_UpdateBackup::aclAndCapability()
{
    if (::geteuid() != 0)
        QSKIP("capabilities and other users' ACL entries need root; the root run covers this");

    QVERIFY(writeFile(install() + "/bin/server", pattern(4000, 1), 0755));
    QVERIFY(writeFile(install() + "/shared/config.ini", "a=1\n", 0640));
    QVERIFY(writeFile(install() + "/shared/untouched.ini", "b=1\n", 0640));
    QVERIFY(QDir().mkpath(install() + "/spool"));
    QString output;
    // setcap stores the capability as an extended attribute that needs privileges to set, so this
    // checks more than the user attributes of the test before.
    QVERIFY2(run("setcap", { "cap_net_bind_service+ep", install() + "/bin/server" }, &output), qPrintable(output));
    QVERIFY2(run("setfacl", { "-m", "u:1234:rw", install() + "/shared/config.ini" }, &output), qPrintable(output));
    QVERIFY2(run("setfacl", { "-m", "g:4321:r", install() + "/shared/untouched.ini" }, &output), qPrintable(output));
    // A default ACL sits on the directory and is handed to what is created in it, so a restore
    // that creates files there must not leave them with inherited entries.
    QVERIFY2(run("setfacl", { "-d", "-m", "u:1234:rwx", install() + "/spool" }, &output), qPrintable(output));
    const auto original = snapshot(install(), Detail::Times);
    const auto attributes = attributeSnapshot(install());
    // Confirms that the file system stored the capability and both kinds of ACL; without them the
    // comparison at the end would pass for no reason.
    QVERIFY(attributes.value("bin/server").contains("security.capability="));
    QVERIFY(attributes.value("shared/config.ini").contains("system.posix_acl_access="));
    QVERIFY(attributes.value("spool").contains("system.posix_acl_default="));

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));

    // Rewriting a file drops its capability; the ACLs are taken away; a file made in the spool
    // takes its default ACL.
    QVERIFY(writeFile(install() + "/bin/server", pattern(4000, 7), 0755));
    QVERIFY2(run("setfacl", { "-b", install() + "/shared/config.ini" }, &output), qPrintable(output));
    QVERIFY2(run("setfacl", { "-b", install() + "/shared/untouched.ini" }, &output), qPrintable(output));
    QVERIFY2(run("setfacl", { "-k", install() + "/spool" }, &output), qPrintable(output));
    QVERIFY(attributeSnapshot(install()) != attributes);

    error = ErrorSentinel;
    QVERIFY2(backup->restore(error), qPrintable(error));
    // The capability must have been set after the bytes and the owner, since a write or a change
    // of owner drops it.
    COMPARE_TREES(snapshot(install(), Detail::Times), original);
    COMPARE_TREES(attributeSnapshot(install()), attributes);
    QVERIFY2(run("getcap", { install() + "/bin/server" }, &output), qPrintable(output));
    // Asks the system's own tool as well, so the value is not just equal byte for byte but still
    // understood. The capability given as "+ep" is printed as "=ep".
    QVERIFY2(output.contains("cap_net_bind_service=ep"), qPrintable(output));
}

// On a file system whose times are whole seconds, a change of the same size in the second of
// the backup leaves every timestamp as it was; the restore still puts the old bytes back.
void tst_UpdateBackup::sameSecondChange()
{
    if (::geteuid() != 0)
        QSKIP("mounting a file system image needs root; the root run covers this");

    Mount mount;
    QString output;
    const QString root = path("seconds");
    QVERIFY2(mount.ext4Seconds(path("seconds.img"), root, output), qPrintable(output));
    const QString installDir = root + "/install";

    // A second may turn between the backup and the change; then the case is set up again.
    bool sameStamps = false;
    // Each attempt starts from an empty installation. When a second has turned, the record is
    // dropped at the end of the round and a new backup is taken of the new tree.
    for (int attempt = 0; attempt < 5 && !sameStamps; ++attempt) {
        QVERIFY(UpdateBackupTree::removeAll(installDir));
        QVERIFY(writeFile(installDir + "/app.bin", pattern(5000, 1), 0755));
        QVERIFY(writeFile(installDir + "/other.dat", "other"));
        const auto original = snapshot(installDir, Detail::Times);
        struct stat before;
        QVERIFY(statRaw(native(installDir + "/app.bin"), before));
        // A fraction of a second here would mean that the file system keeps finer times than the
        // case needs.
        QCOMPARE(before.st_mtim.tv_nsec, 0L);

        auto backup = std::make_unique<UpdateBackup>();
        QString error = ErrorSentinel;
        QVERIFY2(backup->create(installDir, UpdateLocation::outsideInstallation(installDir), error), qPrintable(error));
        QFile file(installDir + "/app.bin");
        // Opened for reading and writing, so the file is not truncated. 5000 bytes replace 5000
        // bytes in the same inode, and neither size nor inode gives the change away.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(file.write(pattern(5000, 2)), qint64(5000));
        file.close();
        struct stat after;
        QVERIFY(statRaw(native(installDir + "/app.bin"), after));
        // All that a quick look could compare is equal: both times to the second, and the inode.
        // Just then is the case the one to be tested, and the restore has to find the change in
        // some other way.
        sameStamps = after.st_mtim.tv_sec == before.st_mtim.tv_sec
                && after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ino == before.st_ino;
        if (!sameStamps)
            continue;

        error = ErrorSentinel;
        QVERIFY2(backup->restore(error), qPrintable(error));
        COMPARE_TREES(snapshot(installDir, Detail::Times), original);
        QCOMPARE(readFile(installDir + "/app.bin"), pattern(5000, 1));
    }
    // Five attempts without equal times fail the test, so it cannot pass without having tried the
    // case.
    QVERIFY(sameStamps);
}

void tst_UpdateBackup::descriptorLimit_data()
{
    QTest::addColumn<QString>("limit");
    QTest::newRow("256 descriptors") << "256";
    QTest::newRow("too few for one thread") << "tight";
}

// A deep tree takes descriptors in every thread; a low limit makes a clean failure or a complete
// rollback, never a crash.
void tst_UpdateBackup::descriptorLimit()
{
    QFETCH(QString, limit);

    QString dir = install();
    QStringList files;
    // Sixty levels with a file in each. Eight threads that each kept a whole path open would need
    // 480 descriptors, well above the limit of 256.
    for (int level = 0; level < 60; ++level) {
        dir += QStringLiteral("/level%1").arg(level);
        files << dir + "/file.dat";
        QVERIFY(writeFile(files.last(), pattern(100 + level, level)));
    }
    const auto original = snapshot(install(), Detail::Times);

    auto backup = std::make_unique<UpdateBackup>();
    // Set before create(), so that both the copy and the restore ask for eight threads whatever
    // the machine has.
    backup->m_threads = 8;
    QString error = ErrorSentinel;
    {
        DescriptorLimit lower(256);
        QVERIFY(lower.isOk());
        QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));
    }
    // Every level gets something to put back, so the restore has to work all the way down.
    for (const QString &file : std::as_const(files))
        QVERIFY(writeFile(file, "the update's version"));
    QVERIFY(writeFile(dir + "/added.dat", "added"));

    error = ErrorSentinel;
    bool restored = false;
    {
        // The tight limit leaves about 24 new descriptors above those open at this moment, fewer
        // than the tree has levels. It is worked out here because the number already open depends
        // on the run.
        DescriptorLimit lower(limit == "256" ? 256 : rlim_t(openDescriptors() + 24));
        QVERIFY(lower.isOk());
        restored = backup->restore(error);
    }
    if (limit == "256") {
        QVERIFY2(restored, qPrintable(error));
        COMPARE_TREES(snapshot(install(), Detail::Times), original);
        return;
    }
    QVERIFY(!restored);
    // The limit in the message varies from run to run, so it is matched as digits, and the rest of
    // the text is fixed. The captured part must be the backup directory, where the user finds the
    // copy.
    const QRegularExpression text(QStringLiteral(
            "^Не хватает дескрипторов файлов для восстановления установки \\(ограничение \\d+\\)\\. "
            "Резервная копия сохранена: (.*)$"));
    const auto match = text.match(error);
    QVERIFY2(match.hasMatch(), qPrintable(error));
    QCOMPARE(match.captured(1), backup->backupDirectory());
    // Tried again with descriptors enough, it completes.
    error = ErrorSentinel;
    // The same record is used again. So the first attempt must have left the backup restorable,
    // and whatever it had done must not be in the way of the second.
    QVERIFY2(backup->restore(error), qPrintable(error));
    COMPARE_TREES(snapshot(install(), Detail::Times), original);
}

// What changed after the interrupted run's last sign of life is kept before the restore replaces
// or moves it, also when its modification time was set back (cp -p, an unpacker); what changed
// while the run was alive is rolled back silently. The status-change time cannot be set, so the
// changes while alive are made first and the later ones once the clock has passed the slack.
void tst_UpdateBackup::keptChanges()
{
    QVERIFY(writeFile(install() + "/alive.txt", "old alive"));
    QVERIFY(writeFile(install() + "/late.txt", "old late"));
    QVERIFY(writeFile(install() + "/slack.txt", "old slack"));
    QVERIFY(writeFile(install() + "/profile/history.db", pattern(4000, 1)));
    QVERIFY(writeFile(install() + "/gone.txt", "gone"));
    // The snapshot is taken before the changes, and the restore must return to it in full, whether
    // or not a changed entry is also kept elsewhere.
    const auto original = snapshot(install(), Detail::Times);

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));

    // Within the slack of the last sign of life, however the clock runs.
    const qint64 heartbeat = QDateTime::currentMSecsSinceEpoch() - 1000;
    // The last sign of life is set one second back, so what is written next gets a status-change
    // time shortly after it, within the slack.
    const auto stamp = [](const QString &file, qint64 msecs) {
        // The access time is left alone. The rest of the division becomes nanoseconds: 1500 ms
        // give 1 second and 500000000 ns. utimensat itself updates the status-change time to now,
        // so that one cannot be set back.
        const timespec times[2] = { { 0, UTIME_OMIT }, { time_t(msecs / 1000), long(msecs % 1000) * 1000000 } };
        return ::utimensat(AT_FDCWD, native(file).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
    };
    QVERIFY(writeFile(install() + "/alive.txt", "changed while alive"));
    QVERIFY(stamp(install() + "/alive.txt", heartbeat - 1000));
    QVERIFY(writeFile(install() + "/slack.txt", "changed within the slack"));
    QVERIFY(stamp(install() + "/slack.txt", heartbeat + 1500));
    QVERIFY(writeFile(install() + "/olddir/inner.txt", "added while alive"));
    QVERIFY(stamp(install() + "/olddir/inner.txt", heartbeat - 5000));
    // The directory is stamped too and after its file, since creating the file had set the
    // directory's time to now.
    QVERIFY(stamp(install() + "/olddir", heartbeat - 5000));
    // From here on the clock is more than 2.1 seconds past the last sign of life, so the
    // status-change time of what follows lies beyond the slack.
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentMSecsSinceEpoch() > heartbeat + 2100, 10000);
    QVERIFY(writeFile(install() + "/late.txt", "changed later"));
    QVERIFY(writeFile(install() + "/profile/history.db", pattern(9000, 2)));
    QVERIFY(writeFile(install() + "/new.txt", "added later"));
    QVERIFY(writeFile(install() + "/newdir/inner.txt", "added later, in an old directory"));
    // Its modification time now says that the directory is old, but the status-change time tells
    // otherwise, so it must be kept.
    QVERIFY(stamp(install() + "/newdir", heartbeat - 5000));
    QVERIFY(writeFile(install() + "/copied.txt", "copied later with its old time"));
    // As a file unpacked with its original date would look: one minute older than the last sign of
    // life and still a later change.
    QVERIFY(stamp(install() + "/copied.txt", heartbeat - 60000));
    // A file that was removed leaves nothing to keep. It is simply put back and does not appear in
    // the list below.
    QVERIFY(QFile::remove(install() + "/gone.txt"));

    const QString keptDir = path("state/kept");
    // Has to be set before restore(), which moves the entries. The directory does not exist yet.
    backup->setKeepChangedAfter(heartbeat, keptDir);
    error = ErrorSentinel;
    QVERIFY2(backup->restore(error), qPrintable(error));
    COMPARE_TREES(snapshot(install(), Detail::Times), original);
    // The five later changes, sorted, with "newdir" as one entry. What was changed within the
    // slack, "alive.txt", "slack.txt" and "olddir", is not mentioned.
    QCOMPARE(backup->keptEntries(),
             QStringList({ "copied.txt", "late.txt", "new.txt", "newdir", "profile/history.db" }));
    // The record goes before the kept files are read, which shows that they do not disappear with
    // the backup directory.
    backup.reset();

    QMap<QByteArray, QByteArray> expected;
    expected.insert("copied.txt", "copied later with its old time");
    expected.insert("late.txt", "changed later");
    expected.insert("new.txt", "added later");
    expected.insert("newdir/inner.txt", "added later, in an old directory");
    expected.insert("profile/history.db", pattern(9000, 2));
    QMap<QByteArray, QByteArray> kept;
    for (const auto &[entry, state] : snapshot(keptDir).asKeyValueRange()) {
        // Directories are passed over, so that the comparison is about files and their bytes; the
        // relative paths are those of the installation.
        if (!state.startsWith("dir "))
            kept.insert(entry, readFile(keptDir + '/' + QString::fromUtf8(entry)));
    }
    COMPARE_TREES(kept, expected);
}

void tst_UpdateBackup::manifestBounded_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("a link to the manifest") << "link";
    QTest::newRow("a line longer than the count says") << "long line";
    QTest::newRow("more lines than counted") << "extra line";
    QTest::newRow("bytes after the end") << "trailing";
    QTest::newRow("attributes missing") << "no attributes";
    QTest::newRow("attributes of an entry that is not there") << "attribute index";
    QTest::newRow("another user's manifest") << "owner";
}

void tst_UpdateBackup::manifestBounded()
{
    QFETCH(QString, damage);

    QVERIFY(writeFile(install() + "/client", "client", 0755));
    QVERIFY(writeFile(install() + "/data.bin", "data"));
    QVERIFY(setAttribute(install() + "/data.bin", "user.origin", "installer"));
    QString backupDir;
    {
        UpdateBackup earlier;
        QString error;
        QVERIFY2(earlier.create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));
        backupDir = earlier.backupDirectory();
        // Leaves the directory in place when the record ends, as if the process had been killed.
        earlier.m_keep = true;
    }
    {
        // Undamaged, it opens.
        UpdateBackup intact;
        QString error;
        // Shows that the backup can be opened before it is damaged, so a refusal below is due to
        // the damage. The directory must outlive this record, since the rest of the test works on
        // it.
        QVERIFY2(intact.open(install(), backupDir, error), qPrintable(error));
        // Entry 0 is the installation, 1 is "client" and 2 is "data.bin". The damaged attribute
        // index below builds on this numbering.
        QCOMPARE(intact.m_entries.at(2).attributes,
                 UpdateBackupAttributes({ { "user.origin", "installer" } }));
    }
    const QString manifest = backupDir + "/manifest";
    const QString attributes = backupDir + "/attributes";
    QByteArray text = readFile(manifest);
    const QList<QByteArray> lines = text.split('\n');
    if (damage == "link") {
        QVERIFY(QFile::rename(manifest, backupDir + "/real-manifest"));
        QVERIFY(makeLink("real-manifest", manifest));
    } else if (damage == "long line") {
        // The first line ends with a number. Adding that many bytes to the name makes the line
        // longer than the number, whatever its value.
        text.replace("data.bin\n", "data.bin" + QByteArray(lines.first().split(' ').last().toInt(), 'x') + '\n');
    } else if (damage == "extra line") {
        // Repeats a line just before the closing one, so the number of lines no longer agrees with
        // the count.
        text.insert(text.lastIndexOf("end "), lines.at(3) + '\n');
    } else if (damage == "trailing") {
        text += "more\n";
    } else if (damage == "no attributes") {
        QVERIFY(QFile::remove(attributes));
    } else if (damage == "attribute index") {
        QByteArray other = readFile(attributes);
        // Index 2 becomes 7, and with three entries there is no such entry.
        other.replace("\n2 ", "\n7 ");
        QVERIFY(writeFile(attributes, other, 0600));
    } else if (damage == "owner") {
        if (::geteuid() != 0)
            QSKIP("only root can give a file away; the root run covers this");
        QCOMPARE(::chown(native(manifest).constData(), Nobody, Nobody), 0);
    }
    // Writes the manifest back just when its text was changed above. In the link case readFile
    // refuses the link and returns its marker, which differs from the text, so that case has to be
    // left out by name.
    if (text != readFile(manifest) && damage != "link")
        QVERIFY(writeFile(manifest, text, 0600));

    UpdateBackup backup;
    QString error = ErrorSentinel;
    QVERIFY(!backup.open(install(), backupDir, error));
    // The different kinds of damage give the same message, which names the backup directory.
    QCOMPARE(error, QStringLiteral("Не удалось прочитать опись резервной копии %1.").arg(backupDir));
    // A record that refused to open does not own the directory, so the test removes it.
    QVERIFY(UpdateBackupTree::removeAll(backupDir));
}

void tst_UpdateBackup::oddNames()
{
    const QByteArray root = native(install());
    // 255 bytes is the longest name that common Linux file systems take. A temporary name made by
    // adding something to it would be too long, so a restore has to choose names of its own.
    const QByteArray longName(255, 'n');
    // Eighteen levels of 240-byte names: far beyond the 4096 bytes of a path the system takes.
    QByteArray deep = "deep";
    // Four bytes for "deep" and 241 for each of the 18 levels make 4342.
    for (int i = 0; i < 18; ++i)
        deep += '/' + QByteArray(240, char('a' + i));
    QVERIFY(deep.size() > 4096);
    // The bytes 0xff and 0xfe do not occur in UTF-8, so a path that passed through a QString would
    // come back changed and the file would not be found.
    QVERIFY(writeRaw(root + "/data/\xff\xfe name", "invalid UTF-8"));
    QVERIFY(writeRaw(root + '/' + longName, "a long name, untouched"));
    QVERIFY(writeRaw(root + "/dir/" + longName, "a long name, changed"));
    QVERIFY(writeRaw(root + '/' + deep + "/file.bin", pattern(5000, 3), 0640));
    // 0xc3 announces a second byte that 0x28 cannot be, so this name is invalid in another way,
    // and at a depth that no single path can reach.
    QVERIFY(writeRaw(root + '/' + deep + "/\xc3\x28 also invalid", "deep and invalid"));
    QVERIFY(makeDirs(root + '/' + deep + "/empty"));
    const auto original = snapshot(install(), Detail::Times);
    const QByteArray untouched = snapshot(install(), Detail::Identity).value(longName);

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));
    QStringList paths;
    // Percent-encoding turns the raw bytes into plain characters that can be compared and printed,
    // and keeps the slashes: the first name becomes "data/%FF%FE%20name".
    for (const UpdateBackupEntry &entry : std::as_const(backup->m_entries))
        paths << QString::fromLatin1(entry.path.toPercentEncoding("/"));
    QVERIFY(paths.contains("data/%FF%FE%20name"));
    QVERIFY(paths.contains(QString::fromLatin1((deep + "/\xc3\x28 also invalid").toPercentEncoding("/"))));

    // The update rewrites two of them and takes the whole deep tree away.
    QVERIFY(writeRaw(root + "/data/\xff\xfe name", "changed"));
    QVERIFY(writeRaw(root + "/dir/" + longName, "changed"));
    // Moving the top directory needs just two short paths, while removing the tree by its full
    // paths would exceed the system's limit.
    QCOMPARE(::rename((root + "/deep").constData(), native(path("deep-gone")).constData()), 0);

    error = ErrorSentinel;
    QVERIFY2(backup->restore(error), qPrintable(error));
    COMPARE_TREES(snapshot(install(), Detail::Times), original);
    // Same inode and time, so the long name that did not change was left alone.
    QCOMPARE(snapshot(install(), Detail::Identity).value(longName), untouched);

    // The mirror of such names goes with the record too.
    const QString backupDir = backup->backupDirectory();
    backup.reset();
    QVERIFY(!QFileInfo::exists(backupDir));
}

void tst_UpdateBackup::linksPlantedOutside_data()
{
    QTest::addColumn<bool>("otherFileSystem");
    QTest::newRow("backup on the same file system") << false;
    // Then what stands in the way is copied into the backup directory, as the link it is.
    QTest::newRow("installation on another file system") << true;
}

void tst_UpdateBackup::linksPlantedOutside()
{
    QFETCH(bool, otherFileSystem);

    std::unique_ptr<QTemporaryDir> shm;
    QString root = install();
    if (otherFileSystem) {
        // The second file system is the shared-memory one, which needs no mount and so works
        // without root. The test is skipped where it turns out to be the same device as the
        // temporary directory.
        shm = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/tst_update_backup-XXXXXX"));
        QVERIFY(shm->isValid());
        struct stat a, b;
        QVERIFY(::stat("/dev/shm", &a) == 0 && ::stat(native(tempPath()).constData(), &b) == 0);
        if (a.st_dev == b.st_dev)
            QSKIP("/dev/shm is not a file system of its own here");
        root = shm->filePath(QStringLiteral("install"));
    }
    QVERIFY(writeFile(root + "/client", "client", 0755));
    QVERIFY(writeFile(root + "/lib/core.dat", pattern(3000, 1)));
    QVERIFY(writeFile(root + "/plugins/codecs/opus.plugin", "opus"));
    QVERIFY(writeFile(root + "/plugins/codecs/av1.plugin", "av1"));
    QVERIFY(writeFile(path("outside/document.txt"), "the user's document"));
    QVERIFY(writeFile(path("outside/folder/notes.txt"), "the user's notes"));
    const auto original = snapshot(root, Detail::Times);
    // Inodes and times are included, because the links lead here and a write through one of them
    // has to show even if it wrote the same bytes.
    const auto outside = snapshot(path("outside"), Detail::Identity);

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(root, UpdateLocation::outsideInstallation(root), error), qPrintable(error));

    // The failed update leaves a file and a directory replaced by links out of the installation.
    QVERIFY(QFile::remove(root + "/lib/core.dat"));
    QVERIFY(makeLink(native(path("outside/document.txt")), root + "/lib/core.dat"));
    QVERIFY(removeTree(root + "/plugins/codecs"));
    QVERIFY(makeLink(native(path("outside/folder")), root + "/plugins/codecs"));

    error = ErrorSentinel;
    QVERIFY2(backup->restore(error), qPrintable(error));
    COMPARE_TREES(snapshot(path("outside"), Detail::Identity), outside);

    // Both links were moved aside, each where its record says, never followed, and nothing of
    // them stays in the installation.
    const QList<QByteArray> list = readFile(backup->backupDirectory() + "/displaced.list").split('\n');
    // Two items and the empty piece after the last line feed.
    QCOMPARE(list.size(), 3);
    QMap<QByteArray, QByteArray> planted;
    for (const QByteArray &line : list.mid(0, 2)) {
        const QList<QByteArray> fields = line.split(' ');
        QCOMPARE(fields.size(), 2);
        const QByteArray where = QByteArray::fromPercentEncoding(fields.at(0));
        const QString place = backup->backupDirectory() + '/' + QString::fromUtf8(where);
        QVERIFY(where.startsWith("displaced/"));
        // Checks the link itself in its new place; the target read below must be the one it was
        // made with.
        QVERIFY(QFileInfo(place).isSymLink());
        planted.insert(QByteArray::fromPercentEncoding(fields.at(1)),
                       QFile::encodeName(QFileInfo(place).symLinkTarget()));
    }
    QCOMPARE(planted.value("lib/core.dat"), native(path("outside/document.txt")));
    QCOMPARE(planted.value("plugins/codecs"), native(path("outside/folder")));

    COMPARE_TREES(snapshot(root, Detail::Times), original);
}

void tst_UpdateBackup::typeSwaps_data()
{
    QTest::addColumn<QString>("swap");
    QTest::newRow("file replaced by a directory") << "file to directory";
    QTest::newRow("directory replaced by a file") << "directory to file";
    QTest::newRow("file replaced by a FIFO") << "file to fifo";
    QTest::newRow("installation replaced by a file") << "root to file";
}

void tst_UpdateBackup::typeSwaps()
{
    QFETCH(QString, swap);

    QVERIFY(writeFile(install() + "/client", "client", 0755));
    QVERIFY(writeFile(install() + "/lib/core.dat", pattern(3000, 1)));
    QVERIFY(writeFile(install() + "/plugins/a.plugin", "a"));
    QVERIFY(writeFile(install() + "/plugins/sub/b.plugin", "b"));
    const auto original = snapshot(install(), Detail::Times);

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));

    // Path of what will stand in the way, as displaced.list should give it. It is empty when the
    // installation itself was replaced.
    QByteArray obstacle;
    if (swap == "file to directory") {
        QVERIFY(QFile::remove(install() + "/lib/core.dat"));
        QVERIFY(writeFile(install() + "/lib/core.dat/inside", "in the way"));
        obstacle = "lib/core.dat";
    } else if (swap == "directory to file") {
        QVERIFY(removeTree(install() + "/plugins"));
        QVERIFY(writeFile(install() + "/plugins", "in the way"));
        obstacle = "plugins";
    } else if (swap == "file to fifo") {
        QVERIFY(QFile::remove(install() + "/lib/core.dat"));
        QVERIFY(makeFifo(install() + "/lib/core.dat"));
        obstacle = "lib/core.dat";
    } else {
        // The root of the tree turns into a file, so the restore cannot even open the installation
        // before it has moved that file away.
        QVERIFY(removeTree(install()));
        QVERIFY(writeFile(install(), "in the way"));
        obstacle = "";
    }
    const auto blocking = snapshot(install());

    error = ErrorSentinel;
    QVERIFY2(backup->restore(error), qPrintable(error));
    COMPARE_TREES(snapshot(install(), Detail::Times), original);

    // What stood in the way is kept, whole, in the backup directory.
    const QByteArray list = readFile(backup->backupDirectory() + "/displaced.list");
    // Exactly one item: "displaced/1 lib/core.dat" for a file, and "displaced/1 " with nothing
    // after the blank for the installation itself.
    QCOMPARE(list, "displaced/1 " + (obstacle.isEmpty() ? QByteArray() : obstacle.toPercentEncoding("/")) + '\n');
    const QString moved = backup->backupDirectory() + "/displaced/1";
    if (swap == "file to directory")
        QCOMPARE(readFile(moved + "/inside"), QByteArray("in the way"));
    else if (swap == "file to fifo")
        QVERIFY(!QFileInfo(moved).isFile() && QFileInfo::exists(moved));
    else
        QCOMPARE(readFile(moved), QByteArray("in the way"));
    Q_UNUSED(blocking);
}

void tst_UpdateBackup::installationLinks_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("untouched") << "untouched";
    QTest::newRow("re-pointed") << "re-pointed";
    QTest::newRow("removed") << "removed";
    QTest::newRow("replaced by a directory") << "directory";
    QTest::newRow("replaced by a file") << "file";
    QTest::newRow("link to a directory replaced by the directory") << "resolved";
}

void tst_UpdateBackup::installationLinks()
{
    QFETCH(QString, change);

    // What a Linux installation carries: library links, a link to a directory, a dangling one.
    QVERIFY(writeFile(install() + "/lib/libQt6Core.so.6.4.2", pattern(4000, 1), 0755));
    // A chain: the shortest name leads to the middle one, and that one to the real file. Each link
    // must be saved with its own text and not with the end of the chain.
    QVERIFY(makeLink("libQt6Core.so.6.4.2", install() + "/lib/libQt6Core.so.6"));
    QVERIFY(makeLink("libQt6Core.so.6", install() + "/lib/libQt6Core.so"));
    QVERIFY(writeFile(install() + "/versions/1.0/data.bin", "data"));
    QVERIFY(makeLink("versions/1.0", install() + "/current"));
    QVERIFY(makeLink("nowhere", install() + "/dangling"));
    const auto original = snapshot(install(), Detail::Times);
    const auto identities = snapshot(install(), Detail::Identity);

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));
    const auto linkEntry = std::find_if(backup->m_entries.cbegin(), backup->m_entries.cend(),
                                        [](const UpdateBackupEntry &e) { return e.path == "current"; });
    QVERIFY(linkEntry != backup->m_entries.cend());
    // The record holds the link as a link with the target as it was written, so that a relative
    // target stays relative.
    QCOMPARE(linkEntry->status.type, UpdateBackupStatus::Link);
    QCOMPARE(linkEntry->target, QByteArray("versions/1.0"));
    // Never followed: what lies behind the link is in the mirror once, at its own place.
    QVERIFY(!QFileInfo::exists(copyOf(*backup, "current/data.bin")) || QFileInfo(copyOf(*backup, "current")).isSymLink());
    QVERIFY(QFileInfo(copyOf(*backup, "versions/1.0/data.bin")).isFile());

    const QString link = install() + "/lib/libQt6Core.so.6";
    if (change == "re-pointed") {
        // The new target does not exist, so the link dangles. The restore has to look at the
        // link's text, since following it leads nowhere.
        QVERIFY(QFile::remove(link));
        QVERIFY(makeLink("libQt6Core.so.6.5.0", link));
    } else if (change == "removed") {
        QVERIFY(QFile::remove(link));
    } else if (change == "directory") {
        QVERIFY(QFile::remove(link));
        QVERIFY(writeFile(link + "/inside", "in the way"));
    } else if (change == "file") {
        QVERIFY(QFile::remove(link));
        QVERIFY(writeFile(link, "a real file now"));
    } else if (change == "resolved") {
        // What an update does when it follows the link: the same file can still be read at the
        // same path, and just the kind of the entry differs.
        QVERIFY(QFile::remove(install() + "/current"));
        QVERIFY(writeFile(install() + "/current/data.bin", "data"));
    }

    error = ErrorSentinel;
    QVERIFY2(backup->restore(error), qPrintable(error));
    COMPARE_TREES(snapshot(install(), Detail::Times), original);
    // With nothing changed, the inodes must be the same too: links and files were not made again.
    if (change == "untouched")
        COMPARE_TREES(snapshot(install(), Detail::Identity), identities);
}

void tst_UpdateBackup::wholeInstallationDeleted()
{
    QVERIFY(writeFile(install() + "/client", pattern(10000, 1), 0755));
    QVERIFY(writeFile(install() + "/private/key", "key", 0600));
    QVERIFY(writeFile(install() + "/shared/readme", "readme", 0444));
    QVERIFY(QDir().mkpath(install() + "/empty/deeper"));
    QVERIFY(writeFile(install() + "/readonly/file", "file", 0640));
    const QList<QPair<QString, mode_t>> modes = {
        { install(), 0751 }, { install() + "/private", 0700 }, { install() + "/shared", 0775 },
        { install() + "/empty", 0750 }, { install() + "/empty/deeper", 0711 }, { install() + "/readonly", 0555 },
    };
    // The modes are set once the tree is complete, since "readonly" would not take new files
    // afterwards.
    for (const auto &mode : modes)
        QCOMPARE(::chmod(native(mode.first).constData(), mode.second), 0);
    const auto original = snapshot(path("."), Detail::Times).value("install");
    const auto tree = snapshot(install(), Detail::Times);

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));

    // Without write permission on the directory a user other than root could not remove the file
    // in it, and the deletion would fail.
    QCOMPARE(::chmod(native(install() + "/readonly").constData(), 0755), 0);
    QVERIFY(removeTree(install()));
    QVERIFY(!QFileInfo::exists(install()));

    error = ErrorSentinel;
    QVERIFY2(backup->restore(error), qPrintable(error));
    // The restore has to fill "readonly" before it takes away the write permission, and still end
    // with the recorded modes.
    COMPARE_TREES(snapshot(install(), Detail::Times), tree);
    // Checked separately because a snapshot describes what lies below the root and not the root
    // itself.
    QCOMPARE(modeOf(install()), 0751);
}

void tst_UpdateBackup::modesRestored()
{
    QVERIFY(writeFile(install() + "/bin/helper", pattern(2000, 1), 04755));
    QVERIFY(writeFile(install() + "/bin/group-helper", pattern(2000, 2), 02755));
    QVERIFY(QDir().mkpath(install() + "/shared"));
    QVERIFY(QDir().mkpath(install() + "/spool"));
    QVERIFY(QDir().mkpath(install() + "/private"));
    QCOMPARE(::chmod(native(install() + "/shared").constData(), 02775), 0);
    QCOMPARE(::chmod(native(install() + "/spool").constData(), 01777), 0);
    QCOMPARE(::chmod(native(install() + "/private").constData(), 0700), 0);
    const auto original = snapshot(install(), Detail::Times);
    // Makes sure that the file system kept the set-user-ID bit, without which the case would test
    // nothing.
    QCOMPARE(modeOf(install() + "/bin/helper"), 04755);

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));

    // The update loses the special bits and opens the private directory.
    for (const char *entry : { "/bin/helper", "/bin/group-helper", "/shared", "/spool", "/private" })
        QCOMPARE(::chmod(native(install() + entry).constData(), 0755), 0);

    error = ErrorSentinel;
    QVERIFY2(backup->restore(error), qPrintable(error));
    COMPARE_TREES(snapshot(install(), Detail::Times), original);
}

void tst_UpdateBackup::ownersKept()
{
    if (::geteuid() != 0)
        QSKIP("only root can give files to other users; the root run covers this");

    QVERIFY(writeFile(install() + "/client", pattern(3000, 1), 0755));
    QVERIFY(writeFile(install() + "/data/user.dat", pattern(3000, 2), 0640));
    QVERIFY(writeFile(install() + "/data/other.dat", pattern(3000, 3)));
    QVERIFY(makeLink("user.dat", install() + "/data/link"));
    QVERIFY(writeFile(install() + "/untouched.dat", "untouched"));
    const QList<QPair<QString, uid_t>> owners = {
        { install(), 1234 }, { install() + "/client", 1234 }, { install() + "/data", 4321 },
        { install() + "/data/user.dat", 4321 }, { install() + "/data/other.dat", 1234 },
        { install() + "/data/link", 4321 }, { install() + "/untouched.dat", 1234 },
    };
    // The group is the owner's number plus one, as in 1234 and 1235, so exchanging the two would
    // be noticed. lchown gives the link itself away and not its target.
    for (const auto &owner : owners)
        QCOMPARE(::lchown(native(owner.first).constData(), owner.second, owner.second + 1), 0);
    const auto original = snapshot(install(), Detail::Times);
    const QByteArray untouched = snapshot(install(), Detail::Identity).value("untouched.dat");

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));

    // The update runs as root: what it writes belongs to root.
    QVERIFY(writeFile(install() + "/client", "new client", 0755));
    // The old file is removed so that the new one gets root as its owner; an overwrite in place
    // keeps the owner that the file had.
    QVERIFY(QFile::remove(install() + "/data/user.dat"));
    QVERIFY(writeFile(install() + "/data/user.dat", "new data"));
    // Here the content is unchanged and just the owner differs, once for a file and once for a
    // directory.
    QCOMPARE(::lchown(native(install() + "/data/other.dat").constData(), 0, 0), 0);
    QCOMPARE(::lchown(native(install() + "/data").constData(), 0, 0), 0);
    QVERIFY(QFile::remove(install() + "/data/link"));
    QVERIFY(makeLink("other.dat", install() + "/data/link"));

    error = ErrorSentinel;
    QVERIFY2(backup->restore(error), qPrintable(error));
    COMPARE_TREES(snapshot(install(), Detail::Times), original);
    // Neither the content nor the owner of this file was touched, so it must still be the same
    // inode.
    QCOMPARE(snapshot(install(), Detail::Identity).value("untouched.dat"), untouched);
}

void tst_UpdateBackup::untouchedEntriesLeftAlone()
{
    // Run as the installation's owner, not root: a read-only directory stops only such a user.
    QVERIFY(writeFile(install() + "/ro/untouched.txt", "untouched"));
    QVERIFY(writeFile(install() + "/ro/changed.txt", "original"));
    QVERIFY(writeFile(install() + "/" + QString(255, QLatin1Char('n')), pattern(1000, 1)));
    QVERIFY(writeFile(install() + "/big.bin", pattern(5 * 0x100000, 2)));
    QCOMPARE(::chmod(native(install() + "/ro").constData(), 0555), 0);
    openToNobody();
    QVERIFY(giveToNobody(install()));
    const auto original = snapshot(install(), Detail::Times);
    const auto identities = snapshot(install(), Detail::Identity);

    // Stays in force to the end of the test. The backup is declared later and so destroyed
    // earlier, which means that its removal runs without root's rights too.
    UnprivilegedScope scope;
    QVERIFY(scope.isOk());
    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));

    // In place: the directory's mode stops new names, not writes to a file in it.
    {
        // Truncating and writing an existing file needs permission on the file alone, so this
        // works although the directory is read-only.
        QFile file(install() + "/ro/changed.txt");
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write("changed in place"), qint64(16));
    }
    QVERIFY(writeFile(install() + "/added.txt", "added"));

    error = ErrorSentinel;
    QVERIFY2(backup->restore(error), qPrintable(error));
    // What the update added went aside, although the directory it is in is read-only.
    COMPARE_TREES(snapshot(install(), Detail::Times), original);
    const auto now = snapshot(install(), Detail::Identity);
    for (auto it = identities.cbegin(); it != identities.cend(); ++it) {
        // Every entry but the changed one must have kept its inode, its time and its bytes. This
        // includes the large file and the one with the longest name.
        if (it.key() != "ro/changed.txt")
            QCOMPARE(now.value(it.key()), it.value());
    }
    // The tree has just been found equal in bytes, modes and times, so the difference must lie in
    // the inode: the restore put a new file in place and did not write into the old one.
    QVERIFY(now.value("ro/changed.txt") != identities.value("ro/changed.txt"));
}

void tst_UpdateBackup::fullDisk_data()
{
    QTest::addColumn<bool>("changedFits");
    QTest::newRow("the changed file fits") << true;
    QTest::newRow("the changed file does not fit") << false;
}

void tst_UpdateBackup::fullDisk()
{
    QFETCH(bool, changedFits);

    // The size limit stops writes past 1 MiB for root too, as a nearly full disk does.
    constexpr qint64 Limit = 0x100000;
    // Both files are larger than the limit and do not change. A restore that copied them again
    // would fail, so success shows that it writes just what differs.
    QVERIFY(writeFile(install() + "/big/one.pak", pattern(5 * Limit, 1)));
    QVERIFY(writeFile(install() + "/big/two.pak", pattern(3 * Limit, 2)));
    QVERIFY(writeFile(install() + "/small.txt", "small"));
    // Half a MiB fits below the limit and two MiB do not. The backup itself is taken before the
    // limit is set, so the copy is complete in both rows.
    QVERIFY(writeFile(install() + "/changed.bin", pattern(changedFits ? Limit / 2 : 2 * Limit, 3)));
    const auto original = snapshot(install(), Detail::Times);

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));
    // A second change that fits in either row, to show that one failed entry does not stop the
    // others.
    QVERIFY(writeFile(install() + "/small.txt", "changed too"));
    QVERIFY(writeFile(install() + "/changed.bin", "the update's version"));
    const auto changed = snapshot(install(), Detail::Times);

    bool restored = false;
    {
        FileSizeLimit limit(Limit);
        QVERIFY(limit.isOk());
        error = ErrorSentinel;
        restored = backup->restore(error);
    }
    if (changedFits) {
        QVERIFY2(restored, qPrintable(error));
        COMPARE_TREES(snapshot(install(), Detail::Times), original);
        return;
    }
    QVERIFY(!restored);
    QCOMPARE(error, restoreText("changed.bin", backup->backupDirectory()));
    // The entry keeps the update's version whole; no temporary file is left; the rest is back.
    auto expected = original;
    // The expected tree is the original with one exception: the entry that failed keeps the state
    // the update gave it, time included. Remains of the attempt would appear as unexpected
    // entries.
    expected.insert("changed.bin", changed.value("changed.bin"));
    COMPARE_TREES(snapshot(install(), Detail::Times), expected);
}

void tst_UpdateBackup::severalFailures()
{
    const QStringList files = { "a.txt", "b/c.txt", "b/d.txt", "e.txt", "f/g.txt", "h.txt" };
    // Each file has its own length and seed, so a mix-up between them would show.
    for (int i = 0; i < files.size(); ++i)
        QVERIFY(writeFile(install() + '/' + files.at(i), pattern(200 + i, i)));
    const auto original = snapshot(install(), Detail::Times);

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));
    for (const QString &file : files)
        QVERIFY(writeFile(install() + '/' + file, "changed"));
    // A damaged backup: three copies are gone, and a fourth is cut short.
    const QString backupDir = backup->backupDirectory();
    for (const char *lost : { "b/c.txt", "e.txt", "h.txt" })
        QVERIFY(QFile::remove(copyOf(*backup, lost)));
    // The copy is there but has 10 bytes instead of 204. It must be refused, since putting it back
    // would replace a whole file by a damaged one.
    QVERIFY(QFile::resize(copyOf(*backup, "f/g.txt"), 10));

    error = ErrorSentinel;
    QVERIFY(!backup->restore(error));
    // "b/c.txt" is the first failure in the order of the walk; "e.txt", "f/g.txt" and "h.txt" are
    // the other three.
    QCOMPARE(error, restoreText("b/c.txt", backupDir, 3));
    // After a partial failure the backup may still be needed, so the record stays restorable and
    // the directory survives it, as is checked at the end.
    QVERIFY(backup->m_restorable);
    // Every other entry was tried and is back; the failed ones keep the update's version.
    const auto now = snapshot(install(), Detail::Times);
    for (const QString &file : files) {
        const bool failed = QStringList{ "b/c.txt", "e.txt", "f/g.txt", "h.txt" }.contains(file);
        // The state of a file ends with its bytes. The blank before "changed" belongs to that
        // format and makes sure that this is the whole content.
        QVERIFY2(now.value(file.toUtf8()).endsWith(failed ? " changed" : pattern(200 + files.indexOf(file), files.indexOf(file))),
                 qPrintable(file));
    }
    Q_UNUSED(original);

    backup.reset();
    QVERIFY(QFileInfo(backupDir + "/manifest").isFile());
    QVERIFY(UpdateBackupTree::removeAll(backupDir));
}

void tst_UpdateBackup::wideDirectories_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("one thread") << 1;
    QTest::newRow("eight threads") << 8;
}

// Directories of more entries than one thread takes at a time: the manifest, the failure named
// and the count are those of a walk one entry at a time, whatever the threads did.
void tst_UpdateBackup::wideDirectories()
{
    QFETCH(int, threads);

    // "a-b" sorts between "a" and "a/...", but a walk takes all of "a" first.
    QList<QPair<QString, int>> dirs = { { "a", 600 }, { "a-b", 300 }, { "a/sub", 20 } };
    for (const auto &[dir, count] : std::as_const(dirs)) {
        for (int i = 0; i < count; ++i) {
            // The numbers are filled up to three digits, so that the byte order of the names is
            // also their numerical order.
            const QString file = QStringLiteral("%1/%2/f%3").arg(install(), dir).arg(i, 3, 10, QLatin1Char('0'));
            QVERIFY(writeFile(file, pattern(50 + i % 7, i)));
        }
    }
    QVERIFY(writeFile(install() + "/a.txt", "a"));
    QVERIFY(writeFile(install() + "/z", "z"));

    // Entries no copy can take, in late batches of two directories.
    QVERIFY(makeFifo(install() + "/a-b/f250.fifo"));
    QVERIFY(makeFifo(install() + "/a/f550.fifo"));
    QVERIFY(makeFifo(install() + "/z.fifo"));
    {
        UpdateBackup refused;
        // Set before the call, so that the same expectations are tested with one thread and with
        // eight.
        refused.m_threads = threads;
        QString error = ErrorSentinel;
        QVERIFY(!refused.create(install(), UpdateLocation::outsideInstallation(install()), error));
        // The walk takes "a" before "a-b" and "z.fifo", so this one comes first, although with
        // several threads another FIFO may be met earlier. The message must not depend on that.
        QCOMPARE(error, backupText("a/f550.fifo"));
    }
    for (const char *fifo : { "/a-b/f250.fifo", "/a/f550.fifo", "/z.fifo" })
        QVERIFY(QFile::remove(install() + fifo));
    const auto original = snapshot(install(), Detail::Times);

    auto backup = std::make_unique<UpdateBackup>();
    backup->m_threads = threads;
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));
    QByteArrayList recorded;
    for (const UpdateBackupEntry &entry : std::as_const(backup->m_entries))
        recorded << entry.path;
    // Compared without sorting: the record must have exactly the order of a walk by one thread,
    // the directory "a" with all it holds before "a-b".
    QCOMPARE(recorded, walkOrder(install()));

    // Every file changed; four copies lost, in three directories and several batches.
    for (const UpdateBackupEntry &entry : std::as_const(backup->m_entries)) {
        if (entry.status.type == UpdateBackupStatus::File)
            QVERIFY(writeRaw(native(install()) + '/' + entry.path, "changed"));
    }
    const auto changed = snapshot(install(), Detail::Times);
    // In the order of the walk these are "a/f300", "a/f599", "a-b/f010" and "z". They are listed
    // differently here, and the message must name the first and count three more.
    const QByteArrayList lost = { "a-b/f010", "z", "a/f599", "a/f300" };
    for (const QByteArray &file : lost)
        QVERIFY(QFile::remove(copyOf(*backup, QString::fromUtf8(file))));

    error = ErrorSentinel;
    QVERIFY(!backup->restore(error));
    QCOMPARE(error, restoreText("a/f300", backup->backupDirectory(), 3));
    // All others were tried and are back.
    auto expected = original;
    // The four files without a copy keep the update's version; everything else must be as it was
    // before the update.
    for (const QByteArray &file : lost)
        expected.insert(file, changed.value(file));
    COMPARE_TREES(snapshot(install(), Detail::Times), expected);
    const QString backupDir = backup->backupDirectory();
    backup.reset();
    QVERIFY(UpdateBackupTree::removeAll(backupDir));
}

void tst_UpdateBackup::wideReadOnlyDirectory_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("one thread") << 1;
    QTest::newRow("eight threads") << 8;
}

// Threads putting back files side by side in one read-only directory each need it writable for
// a moment; none may take the other's widening for a refusal.
void tst_UpdateBackup::wideReadOnlyDirectory()
{
    QFETCH(int, threads);

    // A thousand files in one directory are enough to keep several threads busy there at the same
    // time.
    for (int i = 0; i < 1000; ++i)
        QVERIFY(writeFile(QStringLiteral("%1/ro/f%2").arg(install()).arg(i, 4, 10, QLatin1Char('0')), pattern(20, i)));
    QCOMPARE(::chmod(native(install() + "/ro").constData(), 0555), 0);
    openToNobody();
    QVERIFY(giveToNobody(install()));
    const auto original = snapshot(install(), Detail::Times);

    // Root would not be stopped by the read-only directory, so the case arises just for an
    // ordinary user.
    UnprivilegedScope scope;
    QVERIFY(scope.isOk());
    auto backup = std::make_unique<UpdateBackup>();
    backup->m_threads = threads;
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));
    // Changed in place, which the directory's mode does not stop.
    for (int i = 0; i < 1000; ++i) {
        QFile file(QStringLiteral("%1/ro/f%2").arg(install()).arg(i, 4, 10, QLatin1Char('0')));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write("changed"), qint64(7));
    }

    error = ErrorSentinel;
    QVERIFY2(backup->restore(error), qPrintable(error));
    // The snapshot includes the mode of "ro", so the directory must be read-only again when the
    // last file is back.
    COMPARE_TREES(snapshot(install(), Detail::Times), original);
}

void tst_UpdateBackup::ownFilesExcluded()
{
    // The temporary directory lies inside the installation, and the own paths are spelt
    // through a link: the backup still knows its own log, lock and cache.
    QVERIFY(writeFile(install() + "/client", "client", 0755));
    QVERIFY(writeFile(install() + "/tmp/Quorvanta-update.log", "Repository: x\n"));
    QVERIFY(writeFile(install() + "/tmp/Quorvanta-update-0.lock", "123\n"));
    QVERIFY(writeFile(install() + "/tmp/Quorvanta Updater-abc/cache.bin", "cache"));
    QVERIFY(writeFile(install() + "/tmp/other.txt", "not ours"));
    // The link gives the installation a second spelling. A comparison of the paths as strings
    // would not recognise the updater's own files.
    QVERIFY(makeLink(native(install()), path("spelt-otherwise")));
    const QString spelt = path("spelt-otherwise/tmp");

    auto backup = std::make_unique<UpdateBackup>();
    // One path is a directory, so everything below it has to be left out as well. Like the thread
    // count, this must be set before create().
    backup->setOwnPaths({ spelt + "/Quorvanta-update.log", spelt + "/Quorvanta-update-0.lock",
                          spelt + "/Quorvanta Updater-abc" });
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));
    // "tmp" itself and the foreign file in it are saved; the exclusion covers the named paths and
    // not the directory they lie in.
    QCOMPARE(entryPaths(*backup), QStringList({ "", "client", "tmp", "tmp/other.txt" }));
    QCOMPARE(QDir(copyOf(*backup, "tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{ "other.txt" });

    // The log grows and the cache changes while the tool runs; the restore leaves them alone.
    QVERIFY(writeFile(install() + "/tmp/Quorvanta-update.log", "Repository: x\nmore\n"));
    QVERIFY(writeFile(install() + "/tmp/Quorvanta Updater-abc/cache.bin", "new cache"));
    QVERIFY(writeFile(install() + "/tmp/other.txt", "changed"));
    const auto before = snapshot(install());
    error = ErrorSentinel;
    QVERIFY2(backup->restore(error), qPrintable(error));
    // Starts from the state just before the restore, because the log and the cache must keep what
    // was written since the backup. For the one file that goes back the restored state is filled
    // in, and its content is checked on its own.
    auto expected = before;
    expected.insert("tmp/other.txt", snapshot(install()).value("tmp/other.txt"));
    QVERIFY(expected.value("tmp/other.txt").endsWith(" not ours"));
    COMPARE_TREES(snapshot(install()), expected);
}

void tst_UpdateBackup::takeOver_data()
{
    QTest::addColumn<QString>("kind");
    // Says whether open() must accept the backup. Accepting it does not mean that the restore will
    // succeed, as the second row shows.
    QTest::addColumn<bool>("opened");

    QTest::newRow("complete backup") << "complete" << true;
    QTest::newRow("complete backup, restore fails") << "restore fails" << true;
    QTest::newRow("no manifest") << "no manifest" << false;
    QTest::newRow("manifest cut short") << "cut short" << false;
    QTest::newRow("manifest leading out of the installation") << "escapes" << false;
    QTest::newRow("backup of another installation") << "other installation" << false;
}

void tst_UpdateBackup::takeOver()
{
    QFETCH(QString, kind);
    QFETCH(bool, opened);

    QVERIFY(writeFile(install() + "/client", pattern(2000, 1), 0755));
    QVERIFY(writeFile(install() + "/lib/core.dat", pattern(2000, 2)));
    QVERIFY(writeFile(path("other/client"), "other"));
    const auto original = snapshot(install(), Detail::Times);

    // An earlier updater took the backup and was killed: its directory stays.
    QString backupDir;
    {
        UpdateBackup earlier;
        QString error;
        QVERIFY2(earlier.create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));
        backupDir = earlier.backupDirectory();
        // Keeps the directory when this record ends, which is how a killed process would leave it.
        earlier.m_keep = true;
    }
    QVERIFY(QFileInfo(backupDir).isDir());
    QVERIFY(UpdateBackup::isComplete(backupDir));
    // A change for the restore to undo. The refused rows must leave it as it is.
    QVERIFY(writeFile(install() + "/lib/core.dat", "the update's version"));

    const QString manifest = backupDir + "/manifest";
    QString openedDir = install();
    QString expectedError;
    if (kind == "no manifest") {
        // Killed before its manifest was written: incomplete.
        QVERIFY(QFile::remove(manifest));
        QVERIFY(!UpdateBackup::isComplete(backupDir));
        expectedError = QStringLiteral("Резервная копия %1 неполна: в ней нет описи.").arg(backupDir);
    } else if (kind == "cut short") {
        const QByteArray text = readFile(manifest);
        // Takes off the closing line. Its absence is how a reader can tell that the writing of the
        // manifest was interrupted.
        QVERIFY(writeFile(manifest, text.left(text.lastIndexOf("end ")), 0600));
        expectedError = QStringLiteral("Не удалось прочитать опись резервной копии %1.").arg(backupDir);
    } else if (kind == "escapes") {
        QByteArray text = readFile(manifest);
        // From "lib" the path goes up twice, out of the installation, and would name "outside.dat"
        // beside it. Such a manifest must be refused as a whole before anything is written.
        text.replace(" lib/core.dat\n", " lib/../../outside.dat\n");
        QVERIFY(writeFile(manifest, text, 0600));
        expectedError = QStringLiteral("Не удалось прочитать опись резервной копии %1.").arg(backupDir);
    } else if (kind == "other installation") {
        openedDir = path("other");
        // The message names the installation recorded in the manifest, not the one that was asked
        // for.
        expectedError = QStringLiteral("Резервная копия %1 относится к другой установке: %2")
                                .arg(backupDir, QFileInfo(install()).canonicalFilePath());
    } else if (kind == "restore fails") {
        // The manifest is intact and just one copy is missing. Opening therefore succeeds, and the
        // loss comes out when the restore wants that copy.
        QVERIFY(QFile::remove(backupDir + "/files/lib/core.dat"));
    }
    const auto backupBefore = snapshot(backupDir);
    const auto installBefore = snapshot(install());

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QCOMPARE(backup->open(openedDir, backupDir, error), opened);
    if (!opened) {
        QCOMPARE(error, expectedError);
        QVERIFY(backup->backupDirectory().isEmpty());
        // After a refusal the record is empty, so restoring does nothing and reports success; the
        // snapshots below confirm that neither tree was touched.
        QVERIFY(backup->restore(error));
        backup.reset();
        COMPARE_TREES(snapshot(backupDir), backupBefore);
        COMPARE_TREES(snapshot(install()), installBefore);
        QVERIFY(UpdateBackupTree::removeAll(backupDir));
        return;
    }
    QCOMPARE(error, ErrorSentinel);
    QCOMPARE(backup->backupDirectory(), backupDir);

    const bool restored = backup->restore(error);
    QCOMPARE(restored, kind == "complete");
    if (restored) {
        COMPARE_TREES(snapshot(install(), Detail::Times), original);
    } else {
        QCOMPARE(error, restoreText("lib/core.dat", backupDir));
    }
    backup.reset();
    // A successful restore lets the directory go with the record, and a failed one keeps it, since
    // it holds what could not be put back.
    QCOMPARE(QFileInfo::exists(backupDir), !restored);
    if (!restored)
        QVERIFY(UpdateBackupTree::removeAll(backupDir));
}

void tst_UpdateBackup::lifecycle_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("createError");
    QTest::addColumn<bool>("restorable");
    // Says whether the directory is still there when the record has gone. "restorable" describes
    // the record just before that: a complete backup that was not needed is restorable and still
    // removed.
    QTest::addColumn<bool>("kept");

    const QString saveFailed = backupText(QStringLiteral("run/control.fifo"));
    QTest::newRow("empty") << "empty" << "" << false << false;
    QTest::newRow("no parent")
            << "no parent"
            << QStringLiteral("Не удалось выбрать каталог резервной копии вне установки.") << false
            << false;
    QTest::newRow("invalid") << "invalid"
                             << QStringLiteral("Не удалось создать каталог резервной копии.")
                             << false << false;
    QTest::newRow("incomplete") << "incomplete" << saveFailed << false << false;
    QTest::newRow("complete") << "complete" << "" << true << false;
    QTest::newRow("installation without files") << "no files" << "" << false << false;
    QTest::newRow("restored") << "restored" << "" << false << false;
    QTest::newRow("preserved") << "preserved" << "" << true << true;
}

void tst_UpdateBackup::lifecycle()
{
    QFETCH(QString, state);
    QFETCH(QString, createError);
    QFETCH(bool, restorable);
    QFETCH(bool, kept);

    QString installDir = install();
    if (state == "no files") {
        QVERIFY(QDir().mkpath(installDir + "/empty/nested"));
    } else {
        // A library besides the program, so that one entry can fail to come back in the
        // "preserved" state.
        QVERIFY(writeFile(installDir + "/client", "client", 0755));
        QVERIFY(writeFile(installDir + "/lib/lib.so", "lib"));
    }
    if (state == "incomplete")
        QVERIFY(makeFifo(installDir + "/run/control.fifo"));
    if (state == "no parent") {
        // Nothing lies outside an installation at the root, so no parent can be chosen. Should the
        // check fail, nothing can be created below /proc either.
        installDir = QStringLiteral("/");
        qputenv("TMPDIR", "/proc");
    }
    if (state == "invalid") {
        // A plain file as the temporary directory: nothing can be created below it.
        QVERIFY(writeFile(path("temp-file"), "file"));
        qputenv("TMPDIR", native(path("temp-file")));
    }

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    if (state != "empty") {
        const bool created = backup->create(installDir, UpdateLocation::outsideInstallation(installDir), error);
        QCOMPARE(created, createError.isEmpty());
        QCOMPARE(error, createError.isEmpty() ? ErrorSentinel : createError);
    }
    if (state == "no files")
        QCOMPARE(entryPaths(*backup), QStringList({ "", "empty", "empty/nested" }));

    if (state == "preserved") {
        QVERIFY(writeFile(installDir + "/lib/lib.so", "changed"));
        // The file was changed and its copy is gone, so the restore needs the copy and fails; this
        // is what makes the record keep its directory.
        QVERIFY(QFile::remove(copyOf(*backup, "lib/lib.so")));
    }
    // Restoring is tried in the other states, among them a record that was never filled and one
    // whose creation failed. Both have nothing to put back and report success.
    if (state != "complete") {
        error = ErrorSentinel;
        const bool restored = backup->restore(error);
        QCOMPARE(restored, state != "preserved");
        if (restored)
            QCOMPARE(error, ErrorSentinel);
    }
    QCOMPARE(backup->m_restorable, restorable);

    const QString backupDir = backup->backupDirectory();
    // A backup that could not be completed went at once.
    const bool hasDir = createError.isEmpty() && state != "empty";
    QCOMPARE(!backupDir.isEmpty(), hasDir);
    if (hasDir)
        QVERIFY(QFileInfo(backupDir).isDir());
    QCOMPARE(QFileInfo::exists(backupDir + "/manifest"), hasDir);
    if (!hasDir)
        QCOMPARE(backupsInTemp(), QStringList());

    qputenv("TMPDIR", native(tempPath()));
    backup.reset();
    if (!backupDir.isEmpty())
        QCOMPARE(QFileInfo::exists(backupDir), kept);
    // At most the directory itself is left. A lock or a second directory with the same beginning
    // would be counted here.
    QCOMPARE(backupsInTemp().size(), kept ? 1 : 0);
    // The fixture holds "install" and "tmp", and in the "invalid" state also the plain file, so
    // something left beside the installation would raise the count.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(),
             state == "invalid" ? 3 : 2);
}

void tst_UpdateBackup::removalNeverFollowsLinks()
{
    QVERIFY(writeFile(install() + "/client", "client", 0755));
    QVERIFY(writeFile(install() + "/plugins/a.plugin", "a"));
    QVERIFY(writeFile(install() + "/lib/core.dat", "core"));
    QVERIFY(writeFile(path("outside/keep.txt"), "keep"));
    const auto outside = snapshot(path("outside"), Detail::Identity);

    auto backup = std::make_unique<UpdateBackup>();
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));

    // What the update leaves in the way: a link out, and a directory with an odd name, an
    // unreadable directory and a read-only one in it.
    QVERIFY(removeTree(install() + "/plugins"));
    QVERIFY(makeLink(native(path("outside")), install() + "/plugins"));
    QVERIFY(QFile::remove(install() + "/lib/core.dat"));
    // The file becomes a directory, with a name in it that is not valid UTF-8, so the removal must
    // work with raw bytes.
    const QByteArray odd = native(install()) + "/lib/core.dat/\xff odd";
    QVERIFY(writeRaw(odd + "/locked/secret", "secret"));
    QVERIFY(writeRaw(odd + "/readonly/file", "file"));
    // Set after the files are written. For a user other than root the removal must first change
    // these modes: one directory cannot be read, and from the other nothing can be deleted.
    QCOMPARE(::chmod((odd + "/locked").constData(), 0000), 0);
    QCOMPARE(::chmod((odd + "/readonly").constData(), 0555), 0);

    error = ErrorSentinel;
    QVERIFY2(backup->restore(error), qPrintable(error));
    const QString backupDir = backup->backupDirectory();
    // Two items went aside, the link at "plugins" and the directory at "lib/core.dat", and both
    // now have to be removed with the backup.
    QCOMPARE(QDir(backupDir + "/displaced").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size(), 2);
    backup.reset();
    // exists() follows a link and would also be false for a dangling one, so the second check
    // makes sure that the name itself is free.
    QVERIFY(!QFileInfo::exists(backupDir) && !QFileInfo(backupDir).isSymLink());
    COMPARE_TREES(snapshot(path("outside"), Detail::Identity), outside);
}

// A removal far deeper than the directories it holds open, at a limit that leaves 24 descriptors
// free and with eight threads wanted, removes all of it, without following a link.
void tst_UpdateBackup::deepRemovalUnderLowLimit()
{
    QString dir = install();
    // Two hundred levels, far more than the 24 descriptors left free below, so the removal cannot
    // keep its whole way down open.
    for (int level = 0; level < 200; ++level) {
        dir += QStringLiteral("/l%1").arg(level);
        QVERIFY(writeFile(dir + "/file.dat", pattern(10, level)));
    }
    QVERIFY(writeFile(path("outside/keep.txt"), "keep"));
    const auto outside = snapshot(path("outside"), Detail::Identity);
    auto backup = std::make_unique<UpdateBackup>();
    backup->m_threads = 8;
    QString error = ErrorSentinel;
    QVERIFY2(backup->create(install(), UpdateLocation::outsideInstallation(install()), error), qPrintable(error));
    const QString backupDir = backup->backupDirectory();
    // Deep in the copy: a link out and an unreadable directory of ours.
    QString deep = backupDir + "/files";
    // Leads to the directory of level 149. The link is planted there, and the next level is
    // closed, with the deeper ones still below it.
    for (int level = 0; level < 150; ++level)
        deep += QStringLiteral("/l%1").arg(level);
    QVERIFY(makeLink(native(path("outside")), deep + "/out"));
    QCOMPARE(::chmod(native(deep + "/l150").constData(), 0000), 0);

    {
        // Counted at this point, after the backup was made, so that the room left does not depend
        // on what the test had open before.
        DescriptorLimit lower(rlim_t(openDescriptors() + 24));
        QVERIFY(lower.isOk());
        // Called directly and not through the destructor, so that the removal runs while the limit
        // is in force. Afterwards the record has no directory any more.
        backup->removeDirectory();
    }
    QVERIFY(backup->backupDirectory().isEmpty());
    QVERIFY(!QFileInfo::exists(backupDir) && !QFileInfo(backupDir).isSymLink());
    COMPARE_TREES(snapshot(path("outside"), Detail::Identity), outside);
}

QTEST_GUILESS_MAIN(tst_UpdateBackup)
#include "tst_update_backup.moc"
