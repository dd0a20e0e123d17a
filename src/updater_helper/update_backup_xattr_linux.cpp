// Linux part of the backup's extended attributes: the f*xattr calls on an open file, the l*xattr
// calls on a name in an open directory, so that no link is ever followed.
#include "update_backup_xattr.h"

#include <algorithm>

#include <cerrno>
#include <sys/xattr.h>

namespace {

// Collects the attribute names of the target. Returns true with an empty list where the file
// system has no extended attributes, so read() then succeeds with nothing; any other failure gives
// false.
bool listNames(const UpdateBackupXattr::Target &target, QList<QByteArray> &names)
{
    names.clear();
    QByteArray buffer;
    for (;;) {
        // A call with size 0 only asks how many bytes are needed. If the list grows before the
        // second call, that call fails with ERANGE and the loop asks for the size again.
        const ssize_t size = target.list(nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP || errno == EOPNOTSUPP;
        buffer.resize(qsizetype(size));
        const ssize_t got = size == 0 ? 0 : target.list(buffer.data(), size_t(buffer.size()));
        if (got < 0 && errno == ERANGE)
            continue;
        if (got < 0)
            return false;
        // The list may also have shrunk between the two calls, so only the bytes really written
        // are kept.
        buffer.truncate(qsizetype(got));
        break;
    }
    // Each name ends with a NUL: "user.a\0user.b\0" splits into "user.a", "user.b" and an empty
    // piece, which is dropped.
    for (const QByteArray &name : buffer.split('\0')) {
        if (!name.isEmpty())
            names.append(name);
    }
    return true;
}

} // namespace

ssize_t UpdateBackupXattr::Target::list(char *buffer, size_t size) const
{
    return fd >= 0 ? ::flistxattr(fd, buffer, size) : ::llistxattr(path.constData(), buffer, size);
}

ssize_t UpdateBackupXattr::Target::get(const char *name, void *buffer, size_t size) const
{
    return fd >= 0 ? ::fgetxattr(fd, name, buffer, size) : ::lgetxattr(path.constData(), name, buffer, size);
}

bool UpdateBackupXattr::Target::set(const QByteArray &name, const QByteArray &value) const
{
    // Flags of 0 create the attribute or replace its value, so write() needs no separate case for
    // a missing and a changed one.
    const size_t size = size_t(value.size());
    return (fd >= 0 ? ::fsetxattr(fd, name.constData(), value.constData(), size, 0)
                    : ::lsetxattr(path.constData(), name.constData(), value.constData(), size, 0))
            == 0;
}

bool UpdateBackupXattr::Target::remove(const QByteArray &name) const
{
    return (fd >= 0 ? ::fremovexattr(fd, name.constData()) : ::lremovexattr(path.constData(), name.constData()))
            == 0;
}

QByteArray UpdateBackupXattr::inDirectory(int dir, const QByteArray &name)
{
    return "/proc/self/fd/" + QByteArray::number(dir) + '/' + name;
}

bool UpdateBackupXattr::read(const Target &target, UpdateBackupAttributes &attributes)
{
    attributes.clear();
    QList<QByteArray> names;
    if (!listNames(target, names))
        return false;
    for (const QByteArray &name : std::as_const(names)) {
        QByteArray value;
        for (;;) {
            const ssize_t size = target.get(name.constData(), nullptr, 0);
            // Leaves only the inner loop: the vanished name is skipped and the next one is read.
            if (size < 0 && errno == ENODATA)
                break; // removed since it was listed
            if (size < 0)
                return false;
            value.resize(qsizetype(size));
            const ssize_t got = size == 0 ? 0 : target.get(name.constData(), value.data(), size_t(value.size()));
            if (got < 0 && errno == ERANGE)
                continue;
            if (got < 0)
                return false;
            value.truncate(qsizetype(got));
            attributes.append({ name, value });
            break;
        }
    }
    // The kernel promises no order; sorting lets two equal sets compare equal in write().
    std::sort(attributes.begin(), attributes.end());
    return true;
}

bool UpdateBackupXattr::write(const Target &target, const UpdateBackupAttributes &wanted)
{
    UpdateBackupAttributes now;
    if (!read(target, now))
        return false;
    if (now == wanted)
        return true;
    // With user.a=1 and user.b=2 present and user.b=3 and user.c=4 wanted, this loop removes
    // user.a, and the next sets user.b and user.c. A failure on the way returns false and leaves
    // the changes already made.
    for (const auto &attribute : std::as_const(now)) {
        const bool kept = std::any_of(wanted.cbegin(), wanted.cend(), [&](const auto &item) {
            return item.first == attribute.first;
        });
        if (!kept && !target.remove(attribute.first) && errno != ENODATA)
            return false;
    }
    for (const auto &attribute : wanted) {
        if (!now.contains(attribute) && !target.set(attribute.first, attribute.second))
            return false;
    }
    return true;
}

