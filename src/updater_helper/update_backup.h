#ifndef UPDATE_BACKUP_H
#define UPDATE_BACKUP_H

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// The copy of an installation taken before the maintenance tool runs. The list of backed-up
// files exists only here, in memory; the backup directory is a plain mirror of those files.
class UpdateBackup
{
public:
    UpdateBackup();
    ~UpdateBackup();

    UpdateBackup(const UpdateBackup &) = delete;
    UpdateBackup &operator=(const UpdateBackup &) = delete;

    bool create(const QString &installDir, QString &error);
    bool restore(QString &error);

private:
    static bool copyFile(const QString &source, const QString &target);

    QString m_installDir;
    std::unique_ptr<QTemporaryDir> m_backupDir;
    QStringList m_files;
    bool m_restorable = false;

    friend class tst_UpdateBackup;
};

#endif // UPDATE_BACKUP_H
