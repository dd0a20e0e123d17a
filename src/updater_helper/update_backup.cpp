#include "update_backup.h"

#include "update_location.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <utility>

namespace {

// One chunk at a time keeps memory flat whatever the file sizes.
constexpr qint64 CopyChunkSize = 0x100000;

} // namespace

UpdateBackup::UpdateBackup() = default;

// Members go in reverse order: the list, then the directory (removed while auto-remove is on).
UpdateBackup::~UpdateBackup() = default;

bool UpdateBackup::create(const QString &installDir, QString &error)
{
    m_installDir = installDir;

    const QString parent = UpdateLocation::outsideInstallation(installDir);
    if (parent.isEmpty()) {
        error = QStringLiteral("Не удалось выбрать каталог резервной копии вне установки.");
        return false;
    }

    m_backupDir = std::make_unique<QTemporaryDir>(
            QDir(parent).filePath(QStringLiteral("Quorvanta-update-backup-XXXXXX")));
    if (!m_backupDir->isValid()) {
        error = QStringLiteral("Не удалось создать каталог резервной копии.");
        return false;
    }

    const QDir installRoot(installDir);
    // Directories are listed only so that a link to one is seen; it is never followed.
    QDirIterator it(installDir, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden
                            | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relativePath = installRoot.relativeFilePath(path);
        const QString topLevel = relativePath.section(QLatin1Char('/'), 0, 0).toCaseFolded();
        if (topLevel == QLatin1String("downloads") || topLevel == QLatin1String("log")
            || topLevel == QLatin1String("quorvanta-web-cache")) {
            continue;
        }

        // FIFOs, sockets and devices are listed as system entries; opening a FIFO would block
        // for good, and none of them is content that a copy could bring back. A link to a
        // directory is refused like any link: skipped, a restore could not bring it back.
        const QFileInfo info = it.fileInfo();
        if (info.isDir() && !info.isSymLink())
            continue;
        if (info.isSymLink() || !info.isFile()
            || !copyFile(path, m_backupDir->filePath(relativePath))) {
            error = QStringLiteral("Не удалось сохранить резервную копию: %1").arg(relativePath);
            return false;
        }
        m_files.append(relativePath);
    }

    m_restorable = true;
    return true;
}

bool UpdateBackup::restore(QString &error)
{
    if (!m_restorable)
        return true;

    const QDir installRoot(m_installDir);
    for (const QString &relativePath : std::as_const(m_files)) {
        if (!copyFile(m_backupDir->filePath(relativePath), installRoot.filePath(relativePath))) {
            m_backupDir->setAutoRemove(false);
            error = QStringLiteral("Не удалось восстановить %1. Резервная копия сохранена: %2")
                            .arg(relativePath, m_backupDir->path());
            return false;
        }
    }

    m_restorable = false;
    return true;
}

bool UpdateBackup::copyFile(const QString &source, const QString &target)
{
    // Opened first, so that a source that cannot be read leaves no new directory behind.
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly))
        return false;
    if (!QDir().mkpath(QFileInfo(target).absolutePath()))
        return false;

    QSaveFile output(target);
    if (!output.open(QIODevice::WriteOnly))
        return false;
#ifdef Q_OS_UNIX
    // Without its mode a copied client binary could no longer be started. The "User" flags
    // describe the caller's own access (for root: everything), not the file's mode.
    const QFileDevice::Permissions mode = input.permissions()
            & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    if (!output.setPermissions(mode))
        return false;
#endif

    while (!input.atEnd()) {
        const QByteArray chunk = input.read(CopyChunkSize);
        // An empty chunk before the end means the file shrank under us; reading on would spin.
        if (input.error() != QFileDevice::NoError || chunk.isEmpty())
            return false;
        if (output.write(chunk) != chunk.size())
            return false;
    }
    // commit() does not notice a final flush that wrote only part of the buffer (a full disk,
    // a file size limit) and would put a cut-short file in place.
    return output.flush() && output.commit();
}
