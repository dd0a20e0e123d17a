// Windows part of UpdateState. A directory created under %LOCALAPPDATA% inherits the profile's
// ACL, which gives the user, SYSTEM and the administrators full control and nobody else anything;
// what is checked before each use is that the directory is the user's own (its owner is the
// user, or the default owner the user's token gives new objects) and no reparse point (a link or
// a junction), judged by the attributes of the name and of the directory opened as itself. The
// ACL itself is not judged.
#include "update_state.h"
#include "update_state_p.h"

#include <QDir>
#include <QStandardPaths>

#include <windows.h>
#include <aclapi.h>

#include <vector>

namespace {

const wchar_t *wide(const QString &path)
{
    return reinterpret_cast<const wchar_t *>(path.utf16());
}

// The token's information of one class, in a buffer of the size the system asks for.
std::vector<char> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind)
{
    DWORD size = 0;
    ::GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, kind, buffer.data(), size, &size))
        buffer.clear();
    return buffer;
}

bool isOwnSid(PSID owner)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    const std::vector<char> user = tokenInformation(token, TokenUser);
    const std::vector<char> defaultOwner = tokenInformation(token, TokenOwner);
    ::CloseHandle(token);
    const bool isUser = !user.empty()
            && ::EqualSid(owner, reinterpret_cast<const TOKEN_USER *>(user.data())->User.Sid);
    const bool isDefaultOwner = !defaultOwner.empty()
            && ::EqualSid(owner, reinterpret_cast<const TOKEN_OWNER *>(defaultOwner.data())->Owner);
    return isUser || isDefaultOwner;
}

} // namespace

QString UpdateState::homeDirectory()
{
    return QDir::homePath();
}

QString UpdateStatePlatform::usualDirectory()
{
    QString base = qEnvironmentVariable("LOCALAPPDATA");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return QString();
    return QDir::cleanPath(QDir::fromNativeSeparators(base) + QStringLiteral("/Quorvanta/Updater"));
}

QString UpdateStatePlatform::fallbackName()
{
    return QStringLiteral("Quorvanta-updater");
}

bool UpdateStatePlatform::createDirectory(const QString &dir)
{
    return ::CreateDirectoryW(wide(QDir::toNativeSeparators(dir)), nullptr);
}

UpdateStatePlatform::Check UpdateStatePlatform::check(const QString &dir)
{
    // Asked by name as well as through the handle below: Wine reports a link's reparse point
    // only here, not for a handle opened with FILE_FLAG_OPEN_REPARSE_POINT.
    const DWORD attributes = ::GetFileAttributesW(wide(QDir::toNativeSeparators(dir)));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Check::Missing
                                                                            : Check::Unreadable;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return Check::Unsafe;
    const HANDLE handle = ::CreateFileW(wide(QDir::toNativeSeparators(dir)),
                                        READ_CONTROL | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Check::Missing
                                                                            : Check::Unreadable;
    }
    BY_HANDLE_FILE_INFORMATION information;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const bool known = ::GetFileInformationByHandle(handle, &information)
            && ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                 nullptr, nullptr, nullptr, &descriptor)
                    == ERROR_SUCCESS;
    ::CloseHandle(handle);
    if (!known) {
        if (descriptor)
            ::LocalFree(descriptor);
        return Check::Unreadable;
    }
    const bool own = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
            && (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && owner
            && isOwnSid(owner);
    ::LocalFree(descriptor);
    return own ? Check::Private : Check::Unsafe;
}

UpdateStatePlatform::Space UpdateStatePlatform::space(const QString &dir)
{
    const QString native = QDir::toNativeSeparators(dir);
    wchar_t volume[MAX_PATH + 1];
    DWORD flags = 0;
    if (::GetVolumePathNameW(wide(native), volume, MAX_PATH + 1)
        && ::GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)
        && (flags & FILE_READ_ONLY_VOLUME) != 0) {
        return Space::ReadOnly;
    }
    ULARGE_INTEGER available;
    if (::GetDiskFreeSpaceExW(wide(native), &available, nullptr, nullptr) && available.QuadPart == 0)
        return Space::Full;
    return Space::Writable;
}
