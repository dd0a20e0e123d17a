#include "update_install_lock.h"

#include <QDir>

UpdateInstallLock::UpdateInstallLock() = default;

UpdateInstallLock::~UpdateInstallLock()
{
    unlock();
}

QString UpdateInstallLock::fileNameFor(const QString &key)
{
    return QStringLiteral("Quorvanta-update-") + key + QStringLiteral(".lock");
}

QString UpdateInstallLock::fileName() const
{
    return m_lockFile ? m_lockFile->fileName() : QString();
}

UpdateInstallLock::Result UpdateInstallLock::lock(const QString &stateDir, const QString &installDir,
                                                  const QString &key, QString &error)
{
    unlock();
    // The installation first: it is what updaters of every user and state directory share.
    const Result installation = lockInstallation(installDir, key, error);
    if (installation != Held)
        return installation;

    auto file = std::make_unique<QLockFile>(QDir(stateDir).filePath(fileNameFor(key)));
    // Only the owner's death frees it: a run may legitimately take a long time.
    file->setStaleLockTime(0);
    // Whoever holds the file took the installation first and lets go of it last, so with the
    // installation held here the file is a dead run's: also one that died, or lost power, before
    // its process ID reached the file, which QLockFile never takes for stale without an age limit.
    if (!file->tryLock(0) && file->error() == QLockFile::LockFailedError
        && file->removeStaleLockFile()) {
        file->tryLock(0);
    }
    if (!file->isLocked()) {
        unlockInstallation();
        if (file->error() == QLockFile::LockFailedError)
            return Busy;
        error = QStringLiteral("cannot create %1").arg(QDir::toNativeSeparators(file->fileName()));
        return Failed;
    }
    m_lockFile = std::move(file);
    return Held;
}

void UpdateInstallLock::unlock()
{
    // The file goes first: whoever finds the installation free also finds the file free.
    m_lockFile.reset();
    unlockInstallation();
}
