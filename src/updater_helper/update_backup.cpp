#include "update_backup.h"

UpdateBackup::UpdateBackup() = default;

// Members go in reverse order: the list, then the directory (removed while auto-remove is on).
UpdateBackup::~UpdateBackup() = default;

bool UpdateBackup::create(const QString &installDir, QString &error)
{
    // TODO(backup issue): not built yet.
    m_installDir = installDir;
    error = QStringLiteral("Не удалось создать каталог резервной копии.");
    return false;
}

bool UpdateBackup::restore(QString &error)
{
    Q_UNUSED(error);
    return true;
}

bool UpdateBackup::copyFile(const QString &source, const QString &target)
{
    Q_UNUSED(source);
    Q_UNUSED(target);
    return false;
}
