// Windows part of UpdateInstallLock: a named mutex "Local\Quorvanta-update-<key>", in the
// session's own namespace, keyed on the installation's identity, so that every spelling of the
// directory (a second drive letter, a short name, a link) meets the same one. Its handle is not
// inheritable, so neither the maintenance tool nor the client holds it. Updaters of other
// sessions are seen only through the lock file, not through the mutex.
#include "update_install_lock.h"

#include "update_identity.h"

#include <windows.h>

UpdateInstallLock::Result UpdateInstallLock::lockInstallation(const QString &installDir,
                                                              const QString &key, QString &error)
{
    QString identityError;
    if (UpdateIdentity::key(installDir, identityError) != key) {
        error = QStringLiteral("%1 is no longer the directory the run started with").arg(installDir);
        return Failed;
    }
    const QString name = QStringLiteral("Local\\Quorvanta-update-") + key;
    // Owned at once when this call creates it; an existing one is someone else's to release.
    const HANDLE mutex = ::CreateMutexW(nullptr, TRUE, reinterpret_cast<const wchar_t *>(name.utf16()));
    const DWORD code = ::GetLastError();
    if (!mutex) {
        // Another user's object of the same name, which this user may not open, is busy as well.
        if (code == ERROR_ACCESS_DENIED)
            return Busy;
        error = QStringLiteral("cannot create %1: %2").arg(name, qt_error_string(int(code)));
        return Failed;
    }
    if (code == ERROR_ALREADY_EXISTS) {
        // The mutex of an updater that died is abandoned: it is this run's then.
        const DWORD waited = ::WaitForSingleObject(mutex, 0);
        if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
            ::CloseHandle(mutex);
            return Busy;
        }
    }
    m_handle = reinterpret_cast<qintptr>(mutex);
    return Held;
}

void UpdateInstallLock::unlockInstallation()
{
    if (m_handle == -1)
        return;
    const HANDLE mutex = reinterpret_cast<HANDLE>(m_handle);
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
    m_handle = -1;
}
