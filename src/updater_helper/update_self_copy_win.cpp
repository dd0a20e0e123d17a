// Windows part of UpdateSelfCopy. The program needs its Qt DLLs, the compiler's runtime and the Qt
// plugins it has loaded (the platform and the style plugin); which files they are is read from the
// process's own list of loaded modules, not guessed. Modules below the Windows directory are the
// system's and stay. A module below the executable's directory keeps its relative path
// (platforms\qwindows.dll); one from elsewhere goes beside the copy, or into platforms\ or
// styles\ when it lies in a folder of that name, since Qt looks for plugins there. A qt.conf is
// not copied: it could point the copy back into the installation. Files are copied with
// CopyFileExW under a temporary name and renamed over their names.
#include "update_self_copy.h"

#include <QDir>
#include <QFileInfo>

#include <vector>

#include <windows.h>
#include <psapi.h>

namespace {

QString systemError(DWORD code)
{
    return QStringLiteral("Windows error %1").arg(qulonglong(code));
}

// A path in Qt's form, without the prefix of the long form.
QString cleanPath(const QString &path)
{
    QString result = path;
    if (result.startsWith(QLatin1String("\\\\?\\")))
        result.remove(0, 4);
    return QDir::cleanPath(QDir::fromNativeSeparators(result));
}

QString moduleFileName(HANDLE process, HMODULE module)
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameExW(process, module, buffer.data(), DWORD(buffer.size()));
        if (length == 0)
            return QString();
        if (length < buffer.size() - 1)
            return cleanPath(QString::fromWCharArray(buffer.data(), int(length)));
        if (buffer.size() >= 32768)
            return QString();
        buffer.resize(buffer.size() * 2);
    }
}

bool loadedModules(std::vector<HMODULE> &modules, DWORD &code)
{
    const HANDLE process = GetCurrentProcess();
    modules.resize(256);
    for (;;) {
        DWORD needed = 0;
        const DWORD size = DWORD(modules.size() * sizeof(HMODULE));
        if (!EnumProcessModules(process, modules.data(), size, &needed)) {
            code = GetLastError();
            return false;
        }
        if (needed <= size) {
            modules.resize(needed / sizeof(HMODULE));
            return true;
        }
        modules.resize(needed / sizeof(HMODULE) + 16);
    }
}

QString windowsDirectory()
{
    wchar_t buffer[MAX_PATH + 1];
    const UINT length = GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH)
        return QString();
    return cleanPath(QString::fromWCharArray(buffer, int(length)));
}

bool liesBelow(const QString &path, const QString &dir)
{
    return !dir.isEmpty() && path.toCaseFolded().startsWith(dir.toCaseFolded() + u'/');
}

// Where a module goes, relative to the copy's directory.
QString placeOf(const QString &module, const QString &programDir)
{
    if (liesBelow(module, programDir))
        return module.mid(programDir.size() + 1);
    const QFileInfo info(module);
    const QString folder = info.dir().dirName().toCaseFolded();
    if (folder == QLatin1String("platforms") || folder == QLatin1String("styles"))
        return folder + u'/' + info.fileName();
    return info.fileName();
}

bool copyFile(const QString &from, const QString &to, QString &error)
{
    if (!QDir().mkpath(QFileInfo(to).absolutePath())) {
        error = QStringLiteral("cannot create the directory of ") + QDir::toNativeSeparators(to);
        return false;
    }
    const std::wstring source = QDir::toNativeSeparators(from).toStdWString();
    const std::wstring target = QDir::toNativeSeparators(to).toStdWString();
    const std::wstring temporary = target + L".new";
    if (!CopyFileExW(source.c_str(), temporary.c_str(), nullptr, nullptr, nullptr, 0)
        || !MoveFileExW(temporary.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        DeleteFileW(temporary.c_str());
        error = QStringLiteral("cannot copy %1 to %2: %3")
                        .arg(QDir::toNativeSeparators(from), QDir::toNativeSeparators(to),
                             systemError(code));
        return false;
    }
    return true;
}

} // namespace

bool UpdateSelfCopy::create(const QString &dir, QString &program, QString &error)
{
    if (!QFileInfo(dir).isDir() && !QDir().mkdir(dir)) {
        error = QStringLiteral("cannot create the directory ") + QDir::toNativeSeparators(dir);
        return false;
    }
    const HANDLE process = GetCurrentProcess();
    const QString executable = moduleFileName(process, nullptr);
    std::vector<HMODULE> modules;
    DWORD code = 0;
    if (executable.isEmpty() || !loadedModules(modules, code)) {
        error = QStringLiteral("cannot list the program's modules: ") + systemError(code ? code : GetLastError());
        return false;
    }
    const QString windowsDir = windowsDirectory();
    if (windowsDir.isEmpty()) {
        error = QStringLiteral("cannot find the Windows directory: ") + systemError(GetLastError());
        return false;
    }

    const QString programDir = QFileInfo(executable).absolutePath();
    const QString target = QDir(dir).filePath(QFileInfo(executable).fileName());
    if (!copyFile(executable, target, error))
        return false;
    for (const HMODULE module : modules) {
        const QString path = moduleFileName(process, module);
        if (path.isEmpty()) {
            error = QStringLiteral("cannot name a module of the program: ") + systemError(GetLastError());
            return false;
        }
        if (path.compare(executable, Qt::CaseInsensitive) == 0 || liesBelow(path, windowsDir))
            continue;
        if (!copyFile(path, QDir(dir).filePath(placeOf(path, programDir)), error))
            return false;
    }
    program = target;
    return true;
}
