// Windows part of the backup tree. Every entry is opened with FILE_FLAG_OPEN_REPARSE_POINT and
// FILE_FLAG_BACKUP_SEMANTICS, so a reparse point (symbolic link, junction, mount point) is the
// entry itself and never what it points to: the walk refuses it, the restore moves it aside.
// Since the restore goes down the tree in order and never below a directory it could not put
// back, no path it uses crosses a reparse point. Paths carry the \\?\ prefix, so length is no
// limit. Names are UTF-16, kept as WTF-8, which carries the unpaired surrogates Windows allows.
// There are no owners to put back (files inherit their ACLs) and no call that makes a whole
// volume durable, so every handle that writes is flushed. A loaded DLL cannot be replaced, but
// it can be renamed: what a restore replaces is first moved aside. The attributes that a restore
// puts back are the read-only, hidden and system bits, with the alternate data streams, which
// CopyFileExW copies along with the data; there are no extended attributes of the POSIX kind and
// no descriptor limit of the kind RLIMIT_NOFILE sets.
#include "update_backup_tree.h"
#include "update_backup_work.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

namespace {

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD NoFollow = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
// What the manifest keeps as a mode; the archive bit changes with every write.
constexpr DWORD KeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
// One chunk at a time keeps memory flat whatever the file sizes.
constexpr DWORD ChunkSize = 0x100000;
// What a restored file is compared in, per side.
constexpr DWORD CompareSize = 0x20000;
// Names a thread of the removal deletes in one go.
constexpr size_t RemovalBatch = 256;

const std::wstring TemporaryPrefix = L".quorvanta-restore-";
// FILETIME counts 100 ns from 1601; the Unix epoch lies this many units later.
constexpr qint64 UnixEpoch = 116444736000000000LL;

class Handle
{
public:
    explicit Handle(HANDLE handle) : m_handle(handle) { }
    ~Handle()
    {
        if (isValid())
            CloseHandle(m_handle);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    bool isValid() const { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return m_handle; }
    bool close()
    {
        const bool closed = CloseHandle(m_handle) != FALSE;
        m_handle = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE m_handle;
};

qint64 fileTime(const FILETIME &time)
{
    return qint64((quint64(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// UTF-16 to WTF-8: like UTF-8, but an unpaired surrogate is encoded as if it were a character.
QByteArray toWtf8(const wchar_t *text, size_t length)
{
    QByteArray bytes;
    bytes.reserve(qsizetype(length));
    for (size_t i = 0; i < length; ++i) {
        quint32 unit = quint16(text[i]);
        if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < length) {
            const quint32 next = quint16(text[i + 1]);
            if (next >= 0xdc00 && next < 0xe000) {
                unit = 0x10000 + ((unit - 0xd800) << 10) + (next - 0xdc00);
                ++i;
            }
        }
        if (unit < 0x80) {
            bytes += char(unit);
        } else if (unit < 0x800) {
            bytes += char(0xc0 | (unit >> 6));
            bytes += char(0x80 | (unit & 0x3f));
        } else if (unit < 0x10000) {
            bytes += char(0xe0 | (unit >> 12));
            bytes += char(0x80 | ((unit >> 6) & 0x3f));
            bytes += char(0x80 | (unit & 0x3f));
        } else {
            bytes += char(0xf0 | (unit >> 18));
            bytes += char(0x80 | ((unit >> 12) & 0x3f));
            bytes += char(0x80 | ((unit >> 6) & 0x3f));
            bytes += char(0x80 | (unit & 0x3f));
        }
    }
    return bytes;
}

// WTF-8 back to UTF-16, "/" becoming "\". A broken sequence (not written by toWtf8) becomes
// U+FFFD, which names no entry of the tree.
std::wstring fromWtf8(const QByteArray &bytes)
{
    std::wstring text;
    text.reserve(size_t(bytes.size()));
    for (qsizetype i = 0; i < bytes.size();) {
        const quint32 lead = quint8(bytes.at(i));
        const int extra = lead < 0x80 ? 0 : lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : -1;
        quint32 unit = extra == 0 ? lead : extra == 1 ? lead & 0x1f : extra == 2 ? lead & 0x0f : lead & 0x07;
        bool ok = extra >= 0 && i + extra < bytes.size();
        for (int k = 1; ok && k <= extra; ++k) {
            const quint32 more = quint8(bytes.at(i + k));
            ok = (more & 0xc0) == 0x80;
            unit = (unit << 6) | (more & 0x3f);
        }
        if (!ok) {
            text += wchar_t(0xfffd);
            ++i;
            continue;
        }
        i += extra + 1;
        if (unit == '/') {
            text += L'\\';
        } else if (unit >= 0x10000) {
            text += wchar_t(0xd800 + ((unit - 0x10000) >> 10));
            text += wchar_t(0xdc00 + ((unit - 0x10000) & 0x3ff));
        } else {
            text += wchar_t(unit);
        }
    }
    return text;
}

// The \\?\ form of an ordinary path, which no length limit and no name rule applies to.
std::wstring longPath(const QString &path)
{
    QString clean = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    if (clean.startsWith(QLatin1String("\\\\?\\")))
        return clean.toStdWString();
    if (clean.startsWith(QLatin1String("\\\\")))
        clean = QLatin1String("\\\\?\\UNC\\") + clean.mid(2);
    else
        clean.prepend(QLatin1String("\\\\?\\"));
    return clean.toStdWString();
}

std::wstring parentOf(const std::wstring &path)
{
    const size_t slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? path : path.substr(0, slash);
}

std::wstring childOf(const std::wstring &dir, const std::wstring &name)
{
    return !dir.empty() && dir.back() == L'\\' ? dir + name : dir + L'\\' + name;
}

bool isMissing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

Handle openEntry(const std::wstring &path, DWORD access)
{
    return Handle(CreateFileW(path.c_str(), access, ShareAll, nullptr, OPEN_EXISTING, NoFollow, nullptr));
}

bool readStatus(HANDLE handle, UpdateBackupStatus &status)
{
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(handle, &info)
        || !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        return false;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        status.type = UpdateBackupStatus::Other;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        status.type = UpdateBackupStatus::Directory;
    else
        status.type = UpdateBackupStatus::File;
    status.mode = info.dwFileAttributes & KeptAttributes;
    status.size = qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    status.modified = fileTime(info.ftLastWriteTime);
    status.identity.volume = info.dwVolumeSerialNumber;
    status.identity.index = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    status.identity.modified = status.modified;
    status.identity.changed = basic.ChangeTime.QuadPart;
    return true;
}

// The names in a directory, from its handle, with their attributes when asked for.
bool listNames(const std::wstring &path, std::vector<std::wstring> &names,
               std::vector<DWORD> *attributes = nullptr)
{
    names.clear();
    if (attributes)
        attributes->clear();
    Handle dir = openEntry(path, FILE_LIST_DIRECTORY | SYNCHRONIZE);
    if (!dir.isValid())
        return false;
    // LONGLONG keeps the entries' 8-byte alignment.
    std::vector<LONGLONG> buffer(8192);
    const DWORD bufferSize = DWORD(buffer.size() * sizeof(LONGLONG));
    FILE_INFO_BY_HANDLE_CLASS infoClass = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(dir.get(), infoClass, buffer.data(), bufferSize))
            return GetLastError() == ERROR_NO_MORE_FILES;
        infoClass = FileIdBothDirectoryInfo;
        const char *at = reinterpret_cast<const char *>(buffer.data());
        for (;;) {
            const auto *entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(at);
            const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(WCHAR));
            if (name != L"." && name != L"..") {
                names.push_back(name);
                if (attributes)
                    attributes->push_back(entry->FileAttributes);
            }
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
}

// Copies a file to a new name in the system, its attributes cleared so that it can be opened for
// writing and removed.
bool copyToNew(const std::wstring &source, const std::wstring &target, DWORD &error)
{
    // CopyFileExW rather than CopyFile2: the same kernel copy, and Wine implements only this one.
    if (!CopyFileExW(source.c_str(), target.c_str(), nullptr, nullptr, nullptr,
                     COPY_FILE_FAIL_IF_EXISTS)) {
        error = GetLastError();
        return false;
    }
    if (!SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL)) {
        error = GetLastError();
        DeleteFileW(target.c_str());
        return false;
    }
    return true;
}

// Whether the file open as file holds size bytes, the same as the file at path. Read from the
// start of both, while both are fresh in memory.
bool sameBytes(HANDLE file, const std::wstring &path, qint64 size)
{
    Handle other = openEntry(path, GENERIC_READ);
    LARGE_INTEGER sizeA, sizeB;
    if (!other.isValid() || !GetFileSizeEx(file, &sizeA) || !GetFileSizeEx(other.get(), &sizeB)
        || sizeA.QuadPart != size || sizeB.QuadPart != size) {
        return false;
    }
    std::vector<char> left(CompareSize);
    std::vector<char> right(CompareSize);
    for (LONGLONG remaining = size; remaining > 0;) {
        const DWORD want = DWORD(qMin<LONGLONG>(remaining, CompareSize));
        DWORD gotA = 0, gotB = 0;
        if (!ReadFile(file, left.data(), want, &gotA, nullptr)
            || !ReadFile(other.get(), right.data(), want, &gotB, nullptr) || gotA != want
            || gotB != want || std::memcmp(left.data(), right.data(), want) != 0) {
            return false;
        }
        remaining -= want;
    }
    return true;
}

bool removeTree(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return isMissing(GetLastError());
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return DeleteFileW(path.c_str()) != FALSE; // a link to a file goes, not its target
    bool ok = true;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        std::vector<std::wstring> names;
        ok = listNames(path, names);
        for (const std::wstring &name : names)
            ok = removeTree(childOf(path, name)) && ok;
    }
    // A junction or a link to a directory goes, not its target.
    return RemoveDirectoryW(path.c_str()) != FALSE && ok;
}

// Copies the entry at from to the new path to: a directory with everything in it, a file with its
// streams and attributes. A reparse point is never followed: one to a file is copied as the link,
// one to a directory cannot be and fails. What cannot be copied whole is removed again.
bool copyTree(const std::wstring &from, const std::wstring &to)
{
    const DWORD attributes = GetFileAttributesW(from.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    bool ok = false;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        BOOL cancel = FALSE;
        ok = CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, &cancel,
                         COPY_FILE_FAIL_IF_EXISTS | COPY_FILE_COPY_SYMLINK)
                != FALSE;
    } else if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)
               && CreateDirectoryW(to.c_str(), nullptr)) {
        std::vector<std::wstring> names;
        ok = listNames(from, names);
        for (const std::wstring &name : names) {
            if (!ok)
                break;
            ok = copyTree(childOf(from, name), childOf(to, name));
        }
        ok = ok && SetFileAttributesW(to.c_str(), attributes & KeptAttributes ? attributes & KeptAttributes
                                                                            : FILE_ATTRIBUTE_NORMAL);
    }
    if (!ok)
        removeTree(to);
    return ok;
}

bool newestIn(const std::wstring &path, qint64 &newest)
{
    Handle entry = openEntry(path, FILE_READ_ATTRIBUTES);
    UpdateBackupStatus status;
    if (!entry.isValid() || !readStatus(entry.get(), status))
        return false;
    newest = qMax(newest, qMax(status.modified, status.identity.changed));
    if (status.type != UpdateBackupStatus::Directory)
        return true;
    std::vector<std::wstring> names;
    if (!listNames(path, names))
        return false;
    for (const std::wstring &name : names) {
        if (!newestIn(childOf(path, name), newest))
            return false;
    }
    return true;
}

// The first pass of a removal: while one thread goes through the directories, the others delete
// the files, a batch of one directory at a time. It neither enters a reparse point nor deletes
// a directory; what it leaves is removeTree()'s.
class Deleter
{
public:
    explicit Deleter(int threads) : m_work(threads) { }

    void run(const std::wstring &root)
    {
        m_work.add([this, root](int) { scan(root); });
        m_work.run();
    }

private:
    void scan(const std::wstring &dir)
    {
        std::vector<std::wstring> names;
        std::vector<DWORD> attributes;
        if (!listNames(dir, names, &attributes))
            return;
        std::vector<std::wstring> batch;
        for (size_t i = 0; i < names.size(); ++i) {
            const DWORD kind = attributes.at(i);
            if (kind & FILE_ATTRIBUTE_DIRECTORY) {
                if (!(kind & FILE_ATTRIBUTE_REPARSE_POINT))
                    scan(childOf(dir, names.at(i)));
                continue;
            }
            // A read-only file refuses; removeTree() clears the attribute first.
            batch.push_back(childOf(dir, names.at(i)));
            if (batch.size() == RemovalBatch) {
                hand(batch);
                batch.clear();
            }
        }
        hand(batch);
    }

    void hand(const std::vector<std::wstring> &batch)
    {
        if (batch.empty())
            return;
        m_work.add([batch](int) {
            for (const std::wstring &file : batch)
                DeleteFileW(file.c_str());
        });
    }

    UpdateBackupWork m_work;
};

} // namespace

struct UpdateBackupTree::Private
{
    std::wstring root;
    UpdateBackupNames *names = nullptr;
    quint64 counter = 0; // for temporary and displaced names, when not shared

    std::wstring pathOf(const QByteArray &path) const
    {
        return path.isEmpty() ? root : childOf(root, fromWtf8(path));
    }

    std::wstring nextNumber()
    {
        return std::to_wstring(names ? names->fetchAndAddRelaxed(1) + 1 : ++counter);
    }

    bool noSpace = false;
    void noteError(DWORD error)
    {
        if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL)
            noSpace = true;
    }
};

UpdateBackupTree::UpdateBackupTree(const QString &root, UpdateBackupNames *names)
    : d(std::make_unique<Private>())
{
    d->root = longPath(root);
    d->names = names;
}

UpdateBackupTree::~UpdateBackupTree() = default;

bool UpdateBackupTree::status(const QByteArray &path, UpdateBackupStatus &status)
{
    status = UpdateBackupStatus();
    Handle entry = openEntry(d->pathOf(path), FILE_READ_ATTRIBUTES);
    if (!entry.isValid())
        return isMissing(GetLastError());
    return readStatus(entry.get(), status);
}

bool UpdateBackupTree::list(const QByteArray &path, QList<QByteArray> &names)
{
    names.clear();
    std::vector<std::wstring> wide;
    if (!listNames(d->pathOf(path), wide))
        return false;
    for (const std::wstring &name : wide)
        names.append(toWtf8(name.data(), name.size()));
    std::sort(names.begin(), names.end());
    return true;
}

bool UpdateBackupTree::readLink(const QByteArray &path, QByteArray &target)
{
    // The walk refuses every reparse point, so there is never a link to read.
    Q_UNUSED(path);
    Q_UNUSED(target);
    return false;
}

bool UpdateBackupTree::makeDirectory(const QByteArray &path)
{
    if (CreateDirectoryW(d->pathOf(path).c_str(), nullptr))
        return true;
    d->noteError(GetLastError());
    return false;
}

bool UpdateBackupTree::copyFrom(UpdateBackupTree &source, const QByteArray &sourcePath,
                                const QByteArray &path, UpdateBackupStatus &after)
{
    const std::wstring target = d->pathOf(path);
    DWORD error = ERROR_SUCCESS;
    if (!copyToNew(source.d->pathOf(sourcePath), target, error)) {
        d->noteError(error);
        return false;
    }
    Handle out(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.isValid() || !FlushFileBuffers(out.get()) || !out.close()) {
        d->noteError(GetLastError());
        return false;
    }
    return source.status(sourcePath, after);
}

bool UpdateBackupTree::prepareFile(const QByteArray &path, UpdateBackupTree &source,
                                   const QByteArray &sourcePath, const UpdateBackupStatus &recorded,
                                   const UpdateBackupAttributes &attributes,
                                   QByteArray &temporaryPath, UpdateBackupIdentity &identity)
{
    if (!attributes.isEmpty())
        return false;
    const std::wstring from = source.d->pathOf(sourcePath);
    const std::wstring dir = parentOf(d->pathOf(path));
    std::wstring name;
    std::wstring temporary;
    for (;;) {
        name = TemporaryPrefix + d->nextNumber();
        temporary = childOf(dir, name);
        DWORD error = ERROR_SUCCESS;
        if (copyToNew(from, temporary, error))
            break;
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return false;
    }

    FILE_BASIC_INFO basic = {};
    basic.LastWriteTime.QuadPart = recorded.modified;
    basic.FileAttributes = recorded.mode ? DWORD(recorded.mode) : FILE_ATTRIBUTE_NORMAL;
    UpdateBackupStatus made;
    Handle out(CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                           0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    bool ok = out.isValid() && sameBytes(out.get(), from, recorded.size)
            && SetFileInformationByHandle(out.get(), FileBasicInfo, &basic, sizeof basic)
            && FlushFileBuffers(out.get()) && readStatus(out.get(), made);
    ok = out.isValid() && out.close() && ok;
    if (!ok) {
        SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(temporary.c_str());
        return false;
    }
    identity = made.identity;
    const QByteArray moved = toWtf8(name.data(), name.size());
    temporaryPath = path.contains('/') ? path.left(path.lastIndexOf('/') + 1) + moved : moved;
    return true;
}

bool UpdateBackupTree::replace(const QByteArray &temporaryPath, const QByteArray &path, bool &blocked)
{
    const std::wstring temporary = d->pathOf(temporaryPath);
    const std::wstring target = d->pathOf(path);
    blocked = false;
    if (MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    // Refused over a loaded image or a read-only file, which can still be renamed away.
    const DWORD error = GetLastError();
    blocked = (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
            && GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
    return false;
}

void UpdateBackupTree::discard(const QByteArray &temporaryPath)
{
    const std::wstring temporary = d->pathOf(temporaryPath);
    SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(temporary.c_str());
}

bool UpdateBackupTree::putLink(const QByteArray &path, const QByteArray &target,
                               const UpdateBackupStatus &recorded,
                               const UpdateBackupAttributes &attributes)
{
    // No manifest made here holds a link.
    Q_UNUSED(path);
    Q_UNUSED(target);
    Q_UNUSED(recorded);
    Q_UNUSED(attributes);
    return false;
}

bool UpdateBackupTree::putDirectory(const QByteArray &path)
{
    return CreateDirectoryW(d->pathOf(path).c_str(), nullptr) != FALSE;
}

bool UpdateBackupTree::setAttributes(const QByteArray &path, const UpdateBackupStatus &recorded)
{
    const DWORD attributes = recorded.mode ? DWORD(recorded.mode) : FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesW(d->pathOf(path).c_str(), attributes) != FALSE;
}

bool UpdateBackupTree::moveAside(const QByteArray &path, UpdateBackupTree &displaced,
                                 QByteArray &where)
{
    const std::wstring from = d->pathOf(path);
    for (;;) {
        const std::wstring name = displaced.d->nextNumber();
        const std::wstring to = childOf(displaced.d->root, name);
        bool moved = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != FALSE;
        const DWORD error = moved ? ERROR_SUCCESS : GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
            continue;
        // Another volume: nothing of it may stay in the installation, and nothing goes without
        // a copy.
        if (error == ERROR_NOT_SAME_DEVICE) {
            if (GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES)
                continue;
            moved = copyTree(from, to) && removeTree(from);
        }
        if (moved)
            where = QByteArrayLiteral("displaced/") + toWtf8(name.data(), name.size());
        return moved;
    }
}

bool UpdateBackupTree::linkAside(const QByteArray &path, UpdateBackupTree &displaced,
                                 QByteArray &where)
{
    // Moved rather than linked: a loaded DLL refuses to be replaced, never to be renamed.
    return moveAside(path, displaced, where);
}

bool UpdateBackupTree::keepCopy(const QByteArray &path, UpdateBackupTree &kept)
{
    if (path.isEmpty())
        return false;
    const std::wstring target = kept.d->pathOf(path);
    if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    // The directories above it, each made unless it is there.
    const QList<QByteArray> parts = path.split('/');
    QByteArray done;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        done = done.isEmpty() ? parts.at(i) : done + '/' + parts.at(i);
        if (!CreateDirectoryW(kept.d->pathOf(done).c_str(), nullptr)
            && GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return copyTree(d->pathOf(path), target);
}

bool UpdateBackupTree::attributes(const QByteArray &path, UpdateBackupAttributes &attributes)
{
    Q_UNUSED(path);
    attributes.clear();
    return true;
}

bool UpdateBackupTree::setExtendedAttributes(const QByteArray &path,
                                             const UpdateBackupAttributes &attributes)
{
    Q_UNUSED(path);
    return attributes.isEmpty();
}

bool UpdateBackupTree::sameContent(const QByteArray &path, UpdateBackupTree &source,
                                   const QByteArray &sourcePath, qint64 size)
{
    Handle file = openEntry(d->pathOf(path), GENERIC_READ);
    return file.isValid() && sameBytes(file.get(), source.d->pathOf(sourcePath), size);
}

bool UpdateBackupTree::newestBelow(const QByteArray &path, qint64 &newest)
{
    return newestIn(d->pathOf(path), newest);
}

bool UpdateBackupTree::ranShortOfDescriptors() const
{
    return false;
}

bool UpdateBackupTree::ranOutOfSpace() const
{
    return d->noSpace;
}

bool UpdateBackupTree::sync()
{
    // Every handle that wrote was flushed before it was closed.
    return true;
}

bool UpdateBackupTree::flush(const QByteArray &path)
{
    // FILE_APPEND_DATA is what the flush asks of a handle; unlike FILE_WRITE_DATA, it is granted
    // for an executable or a DLL that a started client has mapped.
    Handle entry(CreateFileW(d->pathOf(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, ShareAll,
                             nullptr, OPEN_EXISTING, NoFollow, nullptr));
    return entry.isValid() && FlushFileBuffers(entry.get());
}

bool UpdateBackupTree::removeAll(const QString &root, int threads)
{
    const std::wstring path = longPath(root);
    if (threads > 1)
        Deleter(threads).run(path);
    return removeTree(path);
}

bool UpdateBackupTree::isTemporaryName(const QByteArray &name)
{
    const QByteArray prefix = QString::fromStdWString(TemporaryPrefix).toUtf8();
    bool number = false;
    return name.startsWith(prefix) && name.mid(prefix.size()).toULongLong(&number) > 0 && number;
}

bool UpdateBackupTree::setsOwners()
{
    return false;
}

qint64 UpdateBackupTree::stampsPerSecond()
{
    return 10000000;
}

qint64 UpdateBackupTree::stampOfMsecsSinceEpoch(qint64 msecs)
{
    return msecs * 10000 + UnixEpoch;
}

qint64 UpdateBackupTree::descriptorLimit()
{
    return -1;
}

qint64 UpdateBackupTree::descriptorsFree()
{
    return -1;
}

int UpdateBackupTree::descriptorsPerTree()
{
    return 0;
}

qint64 UpdateBackupTree::clockNow()
{
    // The system time that NTFS stamps its times from, in the same 100 ns units.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return fileTime(now);
}

bool UpdateBackupTree::identityOf(const QString &path, UpdateBackupIdentity &identity)
{
    Handle entry = openEntry(longPath(path), FILE_READ_ATTRIBUTES);
    UpdateBackupStatus status;
    if (!entry.isValid() || !readStatus(entry.get(), status))
        return false;
    identity = status.identity;
    return true;
}
