// Windows part of the handoff file's checks. The read opens a reparse point (a symbolic link, a
// junction) as itself and refuses it, and refuses anything but a plain disk file. The user's own
// place is the user's profile, whose default ACL lets no other user create entries in it; owners
// of single files are not compared, since a file written by an elevated copy of the user's own
// program belongs to the Administrators group.
#include "updater_launcher_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

UpdaterHandoff::Read UpdaterHandoff::readRecord(const QString &path, QByteArray &record, qint64 limit)
{
    record.clear();
    const QString native = QDir::toNativeSeparators(path);
    const HANDLE handle = ::CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()),
                                        GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return Read::None;
    BY_HANDLE_FILE_INFORMATION information;
    const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (::GetFileType(handle) != FILE_TYPE_DISK
        || !::GetFileInformationByHandle(handle, &information)
        || (information.dwFileAttributes & refused) != 0) {
        ::CloseHandle(handle);
        return Read::None;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd == -1) {
        ::CloseHandle(handle);
        return Read::None;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::_close(fd);
        return Read::None;
    }
    record = file.read(limit + 1);
    if (record.size() > limit) {
        record.clear();
        return Read::Oversized;
    }
    return Read::Record;
}

UpdaterHandoff::Place UpdaterHandoff::checkPlace(const QString &handoffFile, QString &systemError)
{
    const QFileInfo dir(QFileInfo(handoffFile).absolutePath());
    if (!dir.isDir())
        return Place::Missing;
    // Both resolved, so that neither a junction nor a short 8.3 name leads out of the profile.
    const QString canonicalDir = dir.canonicalFilePath();
    const QString profile = QFileInfo(QDir::homePath()).canonicalFilePath();
    if (canonicalDir.isEmpty() || profile.isEmpty()) {
        systemError = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(
                canonicalDir.isEmpty() ? dir.filePath() : QDir::homePath()),
                qt_error_string(int(::GetLastError())));
        return Place::Unknown;
    }
    const QString profilePrefix = profile.endsWith(QLatin1Char('/')) ? profile
                                                                     : profile + QLatin1Char('/');
    if (canonicalDir.compare(profile, Qt::CaseInsensitive) != 0
        && !canonicalDir.startsWith(profilePrefix, Qt::CaseInsensitive)) {
        return Place::OutsideProfile;
    }
    return Place::Private;
}

QString UpdaterHandoff::stateDirectory()
{
    QString base = qEnvironmentVariable("LOCALAPPDATA");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return QString();
    return QDir::cleanPath(QDir::fromNativeSeparators(base) + QStringLiteral("/Quorvanta/Updater"));
}
