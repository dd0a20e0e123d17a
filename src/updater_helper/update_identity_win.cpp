// Windows part of UpdateIdentity: a directory is opened only with FILE_FLAG_BACKUP_SEMANTICS, and
// without FILE_FLAG_OPEN_REPARSE_POINT the open lands on what a link or junction names, so the
// volume serial number and file index are those of the directory itself, whichever drive letter,
// short name or link reached it. The creation time stands for the birth time, unless it is the
// last-write time, which is all a file system without creation times gives.
#include "update_identity.h"

#include <QDir>

#include <windows.h>

bool UpdateIdentity::numbers(const QString &dir, Numbers &numbers, QString &error)
{
    if (dir.isEmpty()) {
        error = QStringLiteral("no directory given");
        return false;
    }
    const QString native = QDir::toNativeSeparators(dir);
    const HANDLE handle = ::CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()),
                                        FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = qt_error_string(int(::GetLastError()));
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information;
    const bool known = ::GetFileInformationByHandle(handle, &information);
    const DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    if (!known) {
        error = qt_error_string(int(code));
        return false;
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = QStringLiteral("not a directory");
        return false;
    }
    numbers.volume = information.dwVolumeSerialNumber;
    numbers.index = (quint64(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    const auto time = [](const FILETIME &value) {
        return qint64((quint64(value.dwHighDateTime) << 32) | value.dwLowDateTime);
    };
    // Where the file system keeps no creation time, the last-write time stands in for it (Wine on
    // Linux): a time that moves with every change is no birth time.
    const qint64 created = time(information.ftCreationTime);
    numbers.birth = created == time(information.ftLastWriteTime) ? 0 : created;
    return true;
}
