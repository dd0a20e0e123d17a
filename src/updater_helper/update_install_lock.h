#ifndef UPDATE_INSTALL_LOCK_H
#define UPDATE_INSTALL_LOCK_H

#include <QLockFile>
#include <QString>

#include <memory>

// The one lock of an installation, held for a whole run: "Quorvanta-update-<key>.lock" in the
// state directory, which only its owner's death frees, and a lock that the system keeps on the
// installation itself, so that updaters of other users and of other state directories see it
// too: on Linux an flock on the installation directory, on Windows a named mutex keyed on the
// installation's identity in the session's namespace. Nothing of it reaches a child process.
class UpdateInstallLock
{
public:
    enum Result { Held, Busy, Failed };

    UpdateInstallLock();
    ~UpdateInstallLock();

    UpdateInstallLock(const UpdateInstallLock &) = delete;
    UpdateInstallLock &operator=(const UpdateInstallLock &) = delete;

    // Takes both, without waiting, for the installation at installDir whose identity key
    // (UpdateIdentity::key) this run took at its start; a directory at installDir whose identity
    // is no longer key is refused. Busy: another updater holds either. Failed: error says why.
    // What was taken is released again unless the result is Held.
    Result lock(const QString &stateDir, const QString &installDir, const QString &key,
                QString &error);
    void unlock();
    bool isLocked() const { return m_lockFile != nullptr; }

    // The lock file in the state directory, for the backup to leave out.
    QString fileName() const;

    static QString fileNameFor(const QString &key);

private:
    // The platform's lock on the installation itself (update_install_lock_posix.cpp,
    // update_install_lock_win.cpp).
    Result lockInstallation(const QString &installDir, const QString &key, QString &error);
    void unlockInstallation();

    std::unique_ptr<QLockFile> m_lockFile;
    qintptr m_handle = -1;
};

#endif // UPDATE_INSTALL_LOCK_H
