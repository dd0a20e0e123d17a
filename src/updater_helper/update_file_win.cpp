// Windows part of UpdateFile. The temporary directory is the user's own there, so no owner is
// checked; a reparse point (a symbolic link or a junction) is opened as itself and refused, and
// anything but a plain disk file (a directory, a pipe, a device) is refused too.
#include "update_file.h"

#include <QDir>
#include <QTemporaryFile>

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
