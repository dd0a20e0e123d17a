// Windows part of UpdateFile. The temporary directory is the user's own there, so no owner is
// checked; a reparse point (a symbolic link or a junction) is opened as itself and refused, and
// anything but a plain disk file (a directory, a pipe, a device) is refused too.
#include "update_file.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <QThreadPool>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

HANDLE openEntry(const QString &path, DWORD access, DWORD disposition)
{
    const QString native = QDir::toNativeSeparators(path);
    return ::CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool isPlainFile(HANDLE handle, bool singleName)
{
    BY_HANDLE_FILE_INFORMATION information;
    if (::GetFileType(handle) != FILE_TYPE_DISK
        || !::GetFileInformationByHandle(handle, &information)) {
        return false;
    }
    const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    return (information.dwFileAttributes & refused) == 0
            && (!singleName || information.nNumberOfLinks == 1);
}

bool adopt(QFile &file, HANDLE handle, int crtFlags, QIODevice::OpenMode mode)
{
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), crtFlags);
    if (fd == -1) {
        ::CloseHandle(handle);
        return false;
    }
    if (file.open(fd, mode, QFileDevice::AutoCloseHandle))
        return true;
    ::_close(fd);
    return false;
}

bool openReadOnly(QFile &file, const QString &path, bool singleName)
{
    const HANDLE handle = openEntry(path, GENERIC_READ, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    if (!isPlainFile(handle, singleName)) {
        ::CloseHandle(handle);
        return false;
    }
    return adopt(file, handle, _O_RDONLY | _O_BINARY, QIODevice::ReadOnly);
}

const wchar_t *wide(const QString &native)
{
    return reinterpret_cast<const wchar_t *>(native.utf16());
}

bool readBounded(const QString &path, qint64 size, bool whole, QByteArray &data, QString &error)
{
    const HANDLE handle = openEntry(path, GENERIC_READ, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) {
        error = qt_error_string(int(::GetLastError()));
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!isPlainFile(handle, true) || !::GetFileInformationByHandle(handle, &information)) {
        ::CloseHandle(handle);
        error = QStringLiteral("not a plain file of one name");
        return false;
    }
    const qint64 fileSize = qint64((quint64(information.nFileSizeHigh) << 32) | information.nFileSizeLow);
    if (whole && fileSize > size) {
        ::CloseHandle(handle);
        error = QStringLiteral("larger than %1 bytes").arg(size);
        return false;
    }
    // One byte more than allowed tells a file that grew since it was looked at.
    const qint64 limit = whole ? size + 1 : size;
    constexpr qint64 ChunkSize = 65536;
    QByteArray read;
    bool ok = true;
    while (read.size() < limit) {
        const qsizetype start = read.size();
        read.resize(start + qsizetype(qMin(ChunkSize, limit - start)));
        DWORD got = 0;
        ok = ::ReadFile(handle, read.data() + start, DWORD(read.size() - start), &got, nullptr);
        read.resize(start + qsizetype(got));
        if (!ok || got == 0)
            break;
    }
    const DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    if (!ok) {
        error = qt_error_string(int(code));
        return false;
    }
    if (whole && read.size() > size) {
        error = QStringLiteral("larger than %1 bytes").arg(size);
        return false;
    }
    data = read;
    return true;
}

} // namespace

bool UpdateFile::openForReading(QFile &file, const QString &path)
{
    return openReadOnly(file, path, false);
}

// The directory is the user's own; a second name is still refused, as on POSIX.
bool UpdateFile::openOwnForReading(QFile &file, const QString &path)
{
    return openReadOnly(file, path, true);
}

bool UpdateFile::openPrivate(QFile &file, const QString &path)
{
    const HANDLE handle = openEntry(path, GENERIC_WRITE, OPEN_ALWAYS);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    // Emptied only once it is known to be a plain file of one name.
    if (!isPlainFile(handle, true) || !::SetEndOfFile(handle)) {
        ::CloseHandle(handle);
        return false;
    }
    return adopt(file, handle, _O_BINARY, QIODevice::WriteOnly);
}

bool UpdateFile::createPrivate(QFile &file, const QString &templatePath, QString &path)
{
    QTemporaryFile created(templatePath);
    created.setAutoRemove(false);
    if (!created.open())
        return false;
    const QString name = created.fileName();
    created.close();
    if (name.isEmpty() || !openPrivate(file, name))
        return false;
    path = name;
    return true;
}

// The private directory is the user's own (UpdateState checks it), so a record needs no owner
// check of its own here.
bool UpdateFile::writeRecord(const QString &path, const QByteArray &data, QString &error)
{
    const QString target = QDir::toNativeSeparators(path);
    QString temporary;
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD code = ERROR_SUCCESS;
    // CREATE_NEW refuses whatever is at the name, a link or a junction too: the next is tried.
    for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = target + QLatin1Char('.')
                + QString::number(QRandomGenerator::global()->generate64(), 36);
        handle = ::CreateFileW(wide(temporary), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        code = ::GetLastError();
        if (handle == INVALID_HANDLE_VALUE && code != ERROR_FILE_EXISTS
            && code != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        error = qt_error_string(int(code));
        return false;
    }
    bool ok = true;
    qsizetype done = 0;
    while (ok && done < data.size()) {
        DWORD written = 0;
        ok = ::WriteFile(handle, data.constData() + done, DWORD(data.size() - done), &written,
                         nullptr)
                && written > 0;
        done += qsizetype(written);
    }
    ok = ok && ::FlushFileBuffers(handle);
    code = ::GetLastError();
    ::CloseHandle(handle);
    // A replace of a name that points elsewhere replaces the link, never what it names.
    if (ok
        && !::MoveFileExW(wide(temporary), wide(target),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        code = ::GetLastError();
    }
    if (!ok) {
        ::DeleteFileW(wide(temporary));
        error = qt_error_string(int(code));
        return false;
    }
    return true;
}

bool UpdateFile::removeRecord(const QString &path)
{
    const QString native = QDir::toNativeSeparators(path);
    if (!::DeleteFileW(wide(native)) && ::GetLastError() != ERROR_FILE_NOT_FOUND
        && ::GetLastError() != ERROR_PATH_NOT_FOUND) {
        return false;
    }
    // NTFS commits a directory's entries with the directory's handle; a file system that cannot
    // flush one has nothing better to offer.
    const QString dir = QDir::toNativeSeparators(QFileInfo(path).absolutePath());
    const HANDLE handle = ::CreateFileW(wide(dir), FILE_APPEND_DATA | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = ::FlushFileBuffers(handle) || ::GetLastError() == ERROR_INVALID_FUNCTION;
    ::CloseHandle(handle);
    return ok;
}

void UpdateFile::syncDataSoon(QFile &file)
{
    if (!file.isOpen() || !file.flush())
        return;
    // A handle of its own, since the file may be closed before the flush has run.
    HANDLE handle = nullptr;
    const HANDLE own = reinterpret_cast<HANDLE>(::_get_osfhandle(file.handle()));
    if (own == INVALID_HANDLE_VALUE
        || !::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &handle, 0, FALSE,
                              DUPLICATE_SAME_ACCESS)) {
        return;
    }
    QThreadPool::globalInstance()->start([handle] {
        ::FlushFileBuffers(handle);
        ::CloseHandle(handle);
    });
}

bool UpdateFile::readRecord(const QString &path, qint64 maxSize, QByteArray &data, QString &error)
{
    return readBounded(path, maxSize, true, data, error);
}

bool UpdateFile::readRecordStart(const QString &path, qint64 size, QByteArray &data, QString &error)
{
    return readBounded(path, size, false, data, error);
}

// The temporary directory and the private one are the user's own; a reparse point is refused.
bool UpdateFile::isOwnEntry(const QString &path, bool directory)
{
    const QString native = QDir::toNativeSeparators(path);
    const DWORD attributes = ::GetFileAttributesW(wide(native));
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return false;
    return ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == directory;
}

bool UpdateFile::touchRecord(const QString &path)
{
    const HANDLE handle = openEntry(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    const bool touched = isPlainFile(handle, true) && ::SetFileTime(handle, nullptr, nullptr, &now);
    ::CloseHandle(handle);
    return touched;
}
