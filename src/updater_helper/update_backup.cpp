#include "update_backup.h"

#include "update_leftovers.h"
#include "update_location.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

namespace {

const QString FilesDirName = QStringLiteral("files");
const QString DisplacedDirName = QStringLiteral("displaced");
const QString DisplacedListName = QStringLiteral("displaced.list");
const QString ManifestName = QStringLiteral("manifest");

// A change within the clock tick of the newest recorded entry would keep its timestamps; the
// backup waits out that tick, but never longer than this for an entry stamped in the future.
constexpr int TimestampWaitMs = 100;

QString shown(const QByteArray &path)
{
    return path.isEmpty() ? QStringLiteral(".") : QString::fromUtf8(path);
}

QString backupError(const QString &what)
{
    return QStringLiteral("Не удалось сохранить резервную копию: %1").arg(what);
}

QByteArray childPath(const QByteArray &parent, const QByteArray &name)
{
    return parent.isEmpty() ? name : parent + '/' + name;
}

QByteArray parentPath(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray() : path.left(slash);
}

// Left out at the top level, in any letter case: what the client downloads and caches.
bool isExcluded(const QByteArray &name)
{
    const QString folded = QString::fromUtf8(name).toCaseFolded();
    return folded == QLatin1String("downloads") || folded == QLatin1String("log")
            || folded == QLatin1String("quorvanta-web-cache");
}

// Nothing about the entry differs from the record, its identity included: it was not touched.
bool isUnchanged(const UpdateBackupStatus &now, const UpdateBackupStatus &recorded)
{
    return now.type == recorded.type && now.identity == recorded.identity
            && now.size == recorded.size && now.modified == recorded.modified
            && now.mode == recorded.mode && now.owner == recorded.owner
            && now.group == recorded.group;
}

QString installationRoot(const QString &installDir)
{
    const QString canonical = QFileInfo(installDir).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(installDir).absoluteFilePath()) : canonical;
}

// One restore: every entry is tried, and every failure is counted.
class Restore
{
public:
    Restore(const QString &root, const QString &backupDir)
        : m_installation(root),
          m_copies(QDir(backupDir).filePath(FilesDirName)),
          m_displacedTree(QDir(backupDir).filePath(DisplacedDirName))
    {
    }

    void moveLeftTemporariesAside(const QList<UpdateBackupEntry> &entries);
    void putBack(const QList<UpdateBackupEntry> &entries);
    void replacePending();
    void putDirectoryAttributesBack(const QList<UpdateBackupEntry> &entries);
    void verify(const QList<UpdateBackupEntry> &entries);
    void sync()
    {
        if (!m_installation.sync())
            fail(QByteArray());
    }

    QList<QByteArray> failures;
    QList<QPair<QByteArray, QByteArray>> displaced; // where it went, where it stood

private:
    bool putBack(const UpdateBackupEntry &entry);
    bool clear(const QByteArray &path);
    void fail(const QByteArray &path)
    {
        failures.append(path);
        m_failed.insert(path);
    }

    UpdateBackupTree m_installation;
    UpdateBackupTree m_copies;
    UpdateBackupTree m_displacedTree;
    QSet<QByteArray> m_failed;
    QSet<QByteArray> m_replaced;
    QList<QPair<QByteArray, QByteArray>> m_pending; // an entry, its file under a temporary name
};

// A restore that was killed half way left entries under temporary names beside the recorded
// ones; they are its own, never the update's, and go aside like anything else in the way.
void Restore::moveLeftTemporariesAside(const QList<UpdateBackupEntry> &entries)
{
    QSet<QByteArray> recorded;
    for (const UpdateBackupEntry &entry : entries)
        recorded.insert(entry.path);
    for (const UpdateBackupEntry &entry : entries) {
        UpdateBackupStatus now;
        QList<QByteArray> names;
        if (entry.status.type != UpdateBackupStatus::Directory
            || !m_installation.status(entry.path, now) || now.type != UpdateBackupStatus::Directory
            || !m_installation.list(entry.path, names)) {
            continue;
        }
        for (const QByteArray &name : std::as_const(names)) {
            const QByteArray path = childPath(entry.path, name);
            // One that cannot be moved stands beside the installation's entries and harms none.
            if (UpdateBackupTree::isTemporaryName(name) && !recorded.contains(path))
                clear(path);
        }
    }
}

void Restore::putBack(const QList<UpdateBackupEntry> &entries)
{
    for (const UpdateBackupEntry &entry : entries) {
        // Below a directory that did not come back, nothing is touched: what stands there now
        // may lead anywhere.
        if (!entry.path.isEmpty() && m_failed.contains(parentPath(entry.path))) {
            fail(entry.path);
            continue;
        }
        if (!putBack(entry))
            fail(entry.path);
    }
}

// Moves whatever stands at path aside; it is never written through or deleted.
bool Restore::clear(const QByteArray &path)
{
    QByteArray where;
    if (!m_installation.moveAside(path, m_displacedTree, where))
        return false;
    displaced.append({ where, path });
    return true;
}

bool Restore::putBack(const UpdateBackupEntry &entry)
{
    const UpdateBackupStatus &recorded = entry.status;
    UpdateBackupStatus now;
    UpdateBackupStatus copy;
    if (!m_installation.status(entry.path, now))
        return false;

    switch (recorded.type) {
    case UpdateBackupStatus::Directory:
        // Its attributes follow once everything below it is back, which may need it writable.
        if (now.type == UpdateBackupStatus::Directory)
            return true;
        if (now.type != UpdateBackupStatus::Missing && !clear(entry.path))
            return false;
        return m_installation.putDirectory(entry.path);
    case UpdateBackupStatus::File:
        if (isUnchanged(now, recorded))
            return true;
        // A copy that is no longer whole must not take the entry's place.
        if (!m_copies.status(entry.path, copy) || copy.type != UpdateBackupStatus::File
            || copy.size != recorded.size) {
            return false;
        }
        if (now.type != UpdateBackupStatus::Missing && now.type != UpdateBackupStatus::File
            && !clear(entry.path)) {
            return false;
        }
        {
            QByteArray temporary;
            if (!m_installation.prepareFile(entry.path, m_copies, entry.path, recorded, temporary))
                return false;
            m_pending.append({ entry.path, temporary });
        }
        return true;
    case UpdateBackupStatus::Link:
        if (isUnchanged(now, recorded))
            return true;
        if (now.type != UpdateBackupStatus::Missing && now.type != UpdateBackupStatus::Link
            && !clear(entry.path)) {
            return false;
        }
        return m_installation.putLink(entry.path, entry.target, recorded);
    default:
        return false;
    }
}

// Renames the prepared files over their entries, their data already on disk: a rename over a
// file whose data is not may wait for it to be written, one file at a time.
void Restore::replacePending()
{
    if (!m_pending.isEmpty() && !m_installation.sync()) {
        for (const auto &pending : std::as_const(m_pending)) {
            m_installation.discard(pending.second);
            fail(pending.first);
        }
        return;
    }
    for (const auto &[path, temporary] : std::as_const(m_pending)) {
        UpdateBackupStatus now;
        if (!m_installation.status(path, now)) {
            m_installation.discard(temporary);
            fail(path);
            continue;
        }
        // The update's version stays in displaced until the backup directory goes: a failed
        // restore loses nothing, and its blocks are freed at program end, not while the window
        // waits for the restore.
        QByteArray where;
        if (now.type == UpdateBackupStatus::File
            && m_installation.linkAside(path, m_displacedTree, where)) {
            displaced.append({ where, path });
        }
        bool blocked = false;
        // A file that cannot be replaced may still be renamed out of the way.
        if (!m_installation.replace(temporary, path, blocked)
            && (!blocked || !clear(path) || !m_installation.replace(temporary, path, blocked))) {
            m_installation.discard(temporary);
            fail(path);
            continue;
        }
        m_replaced.insert(path);
    }
}

void Restore::putDirectoryAttributesBack(const QList<UpdateBackupEntry> &entries)
{
    // Deepest first: a read-only directory must not stop the ones below it.
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        const UpdateBackupStatus &recorded = it->status;
        if (recorded.type != UpdateBackupStatus::Directory || m_failed.contains(it->path))
            continue;
        UpdateBackupStatus now;
        if (!m_installation.status(it->path, now) || now.type != UpdateBackupStatus::Directory) {
            fail(it->path);
            continue;
        }
        const bool ownerDiffers = UpdateBackupTree::setsOwners()
                && (now.owner != recorded.owner || now.group != recorded.group);
        if ((now.mode != recorded.mode || ownerDiffers)
            && !m_installation.setAttributes(it->path, recorded)) {
            fail(it->path);
        }
    }
}

void Restore::verify(const QList<UpdateBackupEntry> &entries)
{
    for (const UpdateBackupEntry &entry : entries) {
        if (m_failed.contains(entry.path))
            continue;
        const UpdateBackupStatus &recorded = entry.status;
        UpdateBackupStatus now;
        bool ok = m_installation.status(entry.path, now) && now.type == recorded.type;
        if (ok && recorded.type == UpdateBackupStatus::Link) {
            QByteArray target;
            ok = m_installation.readLink(entry.path, target) && target == entry.target;
        } else if (ok) {
            ok = now.mode == recorded.mode
                    && (recorded.type != UpdateBackupStatus::File || now.size == recorded.size);
        }
        if (ok && UpdateBackupTree::setsOwners())
            ok = now.owner == recorded.owner && now.group == recorded.group;
        if (ok && m_replaced.contains(entry.path))
            ok = m_installation.sameContent(entry.path, m_copies, entry.path);
        if (!ok)
            fail(entry.path);
    }
}

// Where the items that stood in the way went, one line each: the new place, then the entry's
// path, both percent-encoded.
bool writeDisplacedList(const QString &fileName, const QList<QPair<QByteArray, QByteArray>> &items)
{
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (const auto &item : items) {
        const QByteArray line =
                item.first.toPercentEncoding("/") + ' ' + item.second.toPercentEncoding("/") + '\n';
        if (file.write(line) != line.size())
            return false;
    }
    return file.flush() && file.commit();
}

} // namespace

UpdateBackup::UpdateBackup() = default;

// The removal never follows a link: the backup directory holds whatever the update put in the way.
UpdateBackup::~UpdateBackup()
{
    if (!m_backupDir.isEmpty() && !m_keep)
        UpdateBackupTree::removeAll(m_backupDir);
}

void UpdateBackup::setOwnPaths(const QStringList &paths)
{
    m_ownPaths = paths;
}

bool UpdateBackup::create(const QString &installDir, QString &error)
{
    m_installDir = installDir;

    const QString parent = UpdateLocation::outsideInstallation(installDir);
    if (parent.isEmpty()) {
        error = QStringLiteral("Не удалось выбрать каталог резервной копии вне установки.");
        return false;
    }

    QTemporaryDir backupDir(QDir(parent).filePath(QStringLiteral("Quorvanta-update-backup-XXXXXX")));
    if (!backupDir.isValid()) {
        error = QStringLiteral("Не удалось создать каталог резервной копии.");
        return false;
    }
    // Removed by this record, which never follows a link in it.
    backupDir.setAutoRemove(false);
    m_backupDir = backupDir.path();
    m_owner = UpdateLeftovers::claim(m_backupDir);
    if (!m_owner->isLocked()) {
        error = QStringLiteral("Не удалось создать каталог резервной копии.");
        return false;
    }

    m_root = QFileInfo(installDir).canonicalFilePath();
    if (m_root.isEmpty()) {
        error = backupError(shown(QByteArray()));
        return false;
    }
    UpdateBackupTree installation(m_root);
    UpdateBackupTree copies(QDir(m_backupDir).filePath(FilesDirName));
    QByteArray failed;
    if (!walk(installation, copies, failed)) {
        error = backupError(shown(failed));
        return false;
    }
    waitForNewerTimestamps();

    // Everything the manifest lists is on disk before the manifest is.
    const QString manifest = QDir(m_backupDir).filePath(ManifestName);
    if (!copies.sync() || !UpdateBackupManifest::write(manifest, m_root, m_entries)) {
        error = backupError(manifest);
        return false;
    }
    m_restorable = true;
    return true;
}

bool UpdateBackup::walk(UpdateBackupTree &installation, UpdateBackupTree &copies, QByteArray &failed)
{
    QList<UpdateBackupIdentity> own;
    for (const QString &path : m_ownPaths + QStringList{ m_backupDir }) {
        UpdateBackupIdentity identity;
        if (UpdateBackupTree::identityOf(path, identity))
            own.append(identity);
    }
    const auto isOwn = [&own](const UpdateBackupIdentity &identity) {
        return std::any_of(own.cbegin(), own.cend(), [&identity](const UpdateBackupIdentity &item) {
            return item.sameObject(identity);
        });
    };

    // Depth first, each directory before what it holds, in name order.
    QList<QByteArray> pending{ QByteArray() };
    while (!pending.isEmpty()) {
        UpdateBackupEntry entry;
        entry.path = pending.takeLast();
        failed = entry.path;
        const bool topLevel = !entry.path.isEmpty() && !entry.path.contains('/');
        if (topLevel && isExcluded(entry.path))
            continue;
        UpdateBackupStatus &status = entry.status;
        if (!installation.status(entry.path, status) || status.type == UpdateBackupStatus::Missing)
            return false;
        if (isOwn(status.identity))
            continue;

        switch (status.type) {
        case UpdateBackupStatus::Directory: {
            QList<QByteArray> names;
            if (!installation.list(entry.path, names) || !copies.makeDirectory(entry.path))
                return false;
            for (auto it = names.crbegin(); it != names.crend(); ++it)
                pending.append(childPath(entry.path, *it));
            break;
        }
        case UpdateBackupStatus::File: {
            // A file that changes while it is copied would be put back half old, half new.
            UpdateBackupStatus after;
            if (!copies.copyFrom(installation, entry.path, entry.path)
                || !installation.status(entry.path, after) || !isUnchanged(after, status)) {
                return false;
            }
            break;
        }
        case UpdateBackupStatus::Link:
            if (!installation.readLink(entry.path, entry.target))
                return false;
            break;
        default:
            // A FIFO, socket or device has no content a copy could bring back; on Windows a
            // reparse point counts here too.
            return false;
        }
        m_entries.append(entry);
    }
    return true;
}

void UpdateBackup::waitForNewerTimestamps() const
{
    qint64 newest = 0;
    for (const UpdateBackupEntry &entry : m_entries)
        newest = qMax(newest, entry.status.identity.changed);
    QElapsedTimer timer;
    timer.start();
    while (UpdateBackupTree::clockNow() <= newest && timer.elapsed() < TimestampWaitMs)
        QThread::msleep(1);
}

bool UpdateBackup::open(const QString &installDir, const QString &backupDir, QString &error)
{
    m_installDir = installDir;
    const QString shownDir = QDir::toNativeSeparators(backupDir);
    if (!isComplete(backupDir)) {
        error = QStringLiteral("Резервная копия %1 неполна: в ней нет описи.").arg(shownDir);
        return false;
    }
    QString root;
    QList<UpdateBackupEntry> entries;
    if (!UpdateBackupManifest::read(QDir(backupDir).filePath(ManifestName), root, entries)) {
        error = QStringLiteral("Не удалось прочитать опись резервной копии %1.").arg(shownDir);
        return false;
    }
    if (root.toCaseFolded() != installationRoot(installDir).toCaseFolded()) {
        error = QStringLiteral("Резервная копия %1 относится к другой установке: %2")
                        .arg(shownDir, root);
        return false;
    }
    // Its maker's lock, which only that maker's death frees; held here until the directory goes.
    m_owner = UpdateLeftovers::claim(backupDir);
    if (!m_owner->isLocked()) {
        m_owner.reset();
        error = QStringLiteral("Резервная копия %1 используется другой программой обновления.")
                        .arg(shownDir);
        return false;
    }
    m_backupDir = backupDir;
    m_root = root;
    m_entries = entries;
    m_restorable = true;
    // Taken over, not made here: it goes only once it was put back.
    m_keep = true;
    return true;
}

bool UpdateBackup::isComplete(const QString &backupDir)
{
    return QFileInfo(QDir(backupDir).filePath(ManifestName)).isFile();
}

bool UpdateBackup::restore(QString &error)
{
    if (!m_restorable)
        return true;

    QDir(m_backupDir).mkdir(DisplacedDirName);
    Restore restore(m_root, m_backupDir);
    restore.moveLeftTemporariesAside(m_entries);
    restore.putBack(m_entries);
    restore.replacePending();
    restore.putDirectoryAttributesBack(m_entries);
    restore.verify(m_entries);
    restore.sync();
    if (!restore.displaced.isEmpty()
        && !writeDisplacedList(QDir(m_backupDir).filePath(DisplacedListName), restore.displaced)) {
        restore.failures.append(DisplacedListName.toUtf8());
    }

    if (restore.failures.isEmpty()) {
        m_restorable = false;
        m_keep = false;
        return true;
    }
    m_keep = true;
    error = QStringLiteral("Не удалось восстановить %1. Резервная копия сохранена: %2")
                    .arg(shown(restore.failures.first()), QDir::toNativeSeparators(m_backupDir));
    if (restore.failures.size() > 1) {
        error += QStringLiteral("\nЕщё ошибок восстановления: %1.")
                         .arg(restore.failures.size() - 1);
    }
    return false;
}
