#include "update_backup.h"

#include "update_backup_work.h"
#include "update_leftovers.h"
#include "update_location.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

const QString FilesDirName = QStringLiteral("files");
const QString DisplacedDirName = QStringLiteral("displaced");
const QString DisplacedListName = QStringLiteral("displaced.list");
const QString ManifestName = QStringLiteral("manifest");

// A change within the clock tick of the newest recorded entry would keep its timestamps; the
// backup waits out that tick, but never longer than this for an entry stamped in the future.
constexpr int TimestampWaitMs = 100;
// The entries of one directory that one job takes at most: a directory of thousands of files is
// spread over threads too.
constexpr qsizetype BatchSize = 256;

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

// Walk order: a directory before what it holds, the names in a directory in byte order. That is
// the byte order of the paths with "/" taken as lower than any byte a name can hold.
bool walksBefore(const QByteArray &a, const QByteArray &b)
{
    const qsizetype common = qMin(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        const uchar x = a.at(i) == '/' ? 0 : uchar(a.at(i));
        const uchar y = b.at(i) == '/' ? 0 : uchar(b.at(i));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

// Counts what the threads have done and tells the handler, if there is one.
class Progress
{
public:
    Progress(const UpdateBackup::ProgressHandler &handler, qint64 entries, qint64 bytes)
        : m_handler(handler), m_entriesTotal(entries), m_bytesTotal(bytes)
    {
    }

    void add(qint64 entries, qint64 bytes)
    {
        if (!m_handler)
            return;
        UpdateBackupProgress progress;
        progress.entriesDone = m_entries.fetch_add(entries, std::memory_order_relaxed) + entries;
        progress.bytesDone = m_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        progress.entriesTotal = qMax(m_entriesTotal, progress.entriesDone);
        progress.bytesTotal = qMax(m_bytesTotal, progress.bytesDone);
        m_handler(progress);
    }

private:
    const UpdateBackup::ProgressHandler &m_handler;
    const qint64 m_entriesTotal;
    const qint64 m_bytesTotal;
    std::atomic<qint64> m_entries{ 0 };
    std::atomic<qint64> m_bytes{ 0 };
};

// What a backup of root will take, counted ahead so that its progress has a whole to measure
// against; only an estimate, since the walk alone decides what is taken.
void countInstallation(const QString &root, qint64 &entries, qint64 &bytes)
{
    entries = 1;
    bytes = 0;
    QDirIterator top(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (top.hasNext()) {
        top.next();
        if (isExcluded(top.fileName().toUtf8()))
            continue;
        const QFileInfo info = top.fileInfo();
        ++entries;
        if (info.isSymLink())
            continue;
        if (!info.isDir()) {
            bytes += info.size();
            continue;
        }
        QDirIterator below(info.filePath(),
                           QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDirIterator::Subdirectories);
        while (below.hasNext()) {
            below.next();
            const QFileInfo item = below.fileInfo();
            ++entries;
            if (item.isFile() && !item.isSymLink())
                bytes += item.size();
        }
    }
}

// The walk of create, spread over threads: a directory's job lists it and takes what lies in it,
// and each directory found gets a job of its own. A directory of thousands of entries is split
// into batches, so that it is spread over threads as well. The entries are put in walk order at
// the end, so that the manifest does not depend on the threads; the failure named is the first in
// that order, and nothing after it needs to be taken once it is known.
class Walk
{
public:
    Walk(const QString &root, const QString &copies, const QList<UpdateBackupIdentity> &own,
         int threads, Progress &progress)
        : m_own(own), m_work(threads), m_progress(progress)
    {
        for (int i = 0; i < threads; ++i)
            m_workers.push_back(std::make_unique<Worker>(root, copies));
    }

    bool run(QList<UpdateBackupEntry> &entries, QByteArray &failed)
    {
        m_work.add([this](int worker) { take(worker, QByteArray()); });
        m_work.run();
        if (m_hasFailure.loadAcquire()) {
            failed = m_failure;
            return false;
        }
        qsizetype count = 0;
        for (const auto &worker : m_workers)
            count += worker->entries.size();
        entries.clear();
        entries.reserve(count);
        for (const auto &worker : m_workers) {
            for (UpdateBackupEntry &entry : worker->entries)
                entries.append(std::move(entry));
            QList<UpdateBackupEntry>().swap(worker->entries);
        }
        std::sort(entries.begin(), entries.end(),
                  [](const UpdateBackupEntry &a, const UpdateBackupEntry &b) {
                      return walksBefore(a.path, b.path);
                  });
        return true;
    }

private:
    struct Worker
    {
        Worker(const QString &root, const QString &copies) : installation(root), copies(copies) { }
        UpdateBackupTree installation;
        UpdateBackupTree copies;
        QList<UpdateBackupEntry> entries;
    };

    void take(int worker, const QByteArray &path);
    void takeDirectory(int worker, const QByteArray &path);

    bool isOwn(const UpdateBackupIdentity &identity) const
    {
        return std::any_of(m_own.cbegin(), m_own.cend(), [&identity](const UpdateBackupIdentity &item) {
            return item.sameObject(identity);
        });
    }

    void fail(const QByteArray &path)
    {
        QMutexLocker locker(&m_failureMutex);
        if (!m_hasFailure.loadRelaxed() || walksBefore(path, m_failure)) {
            m_failure = path;
            m_hasFailure.storeRelease(1);
        }
    }

    bool isAfterFailure(const QByteArray &path)
    {
        if (!m_hasFailure.loadAcquire())
            return false;
        QMutexLocker locker(&m_failureMutex);
        return walksBefore(m_failure, path);
    }

    const QList<UpdateBackupIdentity> m_own;
    UpdateBackupWork m_work;
    Progress &m_progress;
    std::vector<std::unique_ptr<Worker>> m_workers;
    QMutex m_failureMutex;
    QByteArray m_failure;
    QAtomicInt m_hasFailure;
};

void Walk::take(int worker, const QByteArray &path)
{
    if (isAfterFailure(path))
        return;
    const bool topLevel = !path.isEmpty() && !path.contains('/');
    if (topLevel && isExcluded(path))
        return;
    Worker &w = *m_workers[worker];
    UpdateBackupEntry entry;
    entry.path = path;
    UpdateBackupStatus &status = entry.status;
    if (!w.installation.status(path, status) || status.type == UpdateBackupStatus::Missing) {
        fail(path);
        return;
    }
    if (isOwn(status.identity))
        return;

    switch (status.type) {
    case UpdateBackupStatus::Directory:
        m_work.add([this, path](int worker) { takeDirectory(worker, path); });
        break;
    case UpdateBackupStatus::File: {
        // A file that changes while it is copied would be put back half old, half new.
        UpdateBackupStatus after;
        if (!w.copies.copyFrom(w.installation, path, path, after) || !isUnchanged(after, status)) {
            fail(path);
            return;
        }
        break;
    }
    case UpdateBackupStatus::Link:
        if (!w.installation.readLink(path, entry.target)) {
            fail(path);
            return;
        }
        break;
    default:
        // A FIFO, socket or device has no content a copy could bring back; on Windows a
        // reparse point counts here too.
        fail(path);
        return;
    }
    m_progress.add(1, status.type == UpdateBackupStatus::File ? status.size : 0);
    w.entries.append(std::move(entry));
}

void Walk::takeDirectory(int worker, const QByteArray &path)
{
    if (isAfterFailure(path))
        return;
    Worker &w = *m_workers[worker];
    QList<QByteArray> names;
    if (!w.installation.list(path, names) || !w.copies.makeDirectory(path)) {
        fail(path);
        return;
    }
    for (qsizetype start = BatchSize; start < names.size(); start += BatchSize) {
        QList<QByteArray> batch;
        for (qsizetype i = start; i < qMin(start + BatchSize, names.size()); ++i)
            batch.append(childPath(path, names.at(i)));
        m_work.add([this, batch](int worker) {
            for (const QByteArray &child : batch)
                take(worker, child);
        });
    }
    for (qsizetype i = 0; i < qMin(BatchSize, names.size()); ++i)
        take(worker, childPath(path, names.at(i)));
}

// One restore: every entry is tried, and every failure is counted. The work is spread over
// threads by directory: a directory's job puts back what lies in it, and each directory that is
// back gets a job of its own. Failures and what was moved aside are kept with the step and the
// index of their entry, and listed in the order a restore one entry at a time would give, whatever
// the threads did.
class Restore
{
public:
    Restore(const QString &root, const QString &backupDir, const QList<UpdateBackupEntry> &entries,
            int threads);

    void moveLeftTemporariesAside();
    void putBack();
    void replacePending();
    void putDirectoryAttributesBack();
    void verify();
    void sync()
    {
        if (!m_workers.front()->installation.sync())
            fail(*m_workers.front(), Sync, -1);
    }

    QList<QByteArray> failures() const;
    QList<QPair<QByteArray, QByteArray>> displaced() const; // where it went, where it stood
    void setProgress(Progress *progress) { m_progress = progress; }

private:
    // In the order of the steps; a failure of the final sync names no entry.
    enum Step { LeftTemporaries, PutBack, Replace, DirectoryAttributes, Verify, Sync };

    struct Failure
    {
        Step step;
        qsizetype index;
    };
    // index is the entry that the item stood in the way of, or the directory that held it.
    struct Displaced
    {
        Step step;
        qsizetype index;
        QByteArray where;
        QByteArray path;
    };
    // A file under a temporary name, waiting for the sync to be renamed over its entry.
    struct Pending
    {
        qsizetype index;
        QByteArray temporary;
        UpdateBackupIdentity identity;
    };

    struct Worker
    {
        Worker(const QString &root, const QString &backupDir, UpdateBackupNames *names,
               UpdateBackupNames *displacedNames)
            : installation(root, names),
              copies(QDir(backupDir).filePath(FilesDirName)),
              displacedTree(QDir(backupDir).filePath(DisplacedDirName), displacedNames)
        {
        }
        UpdateBackupTree installation;
        UpdateBackupTree copies;
        UpdateBackupTree displacedTree;
        QList<Failure> failures;
        QList<Displaced> displaced;
        QList<QList<Pending>> pending; // per batch, so per directory
    };

    const UpdateBackupEntry &entry(qsizetype index) const { return m_entries.at(index); }
    bool isDirectory(qsizetype index) const
    {
        return entry(index).status.type == UpdateBackupStatus::Directory;
    }
    void fail(Worker &w, Step step, qsizetype index)
    {
        w.failures.append({ step, index });
        if (index >= 0)
            m_failed[size_t(index)] = 1;
    }
    bool clear(Worker &w, Step step, qsizetype index) { return clear(w, step, index, entry(index).path); }
    bool clear(Worker &w, Step step, qsizetype index, const QByteArray &path);
    void moveLeftTemporariesAside(Worker &w, qsizetype directory, const QSet<QByteArray> &recorded);

    void putBackBelow(int worker, qsizetype directory);
    void putBackBatch(int worker, const QList<qsizetype> &batch);
    bool putBack(Worker &w, qsizetype index, QList<Pending> &pending);
    void replaceBatch(int worker, const QList<Pending> &batch);
    void putDirectoryAttributesBack(Worker &w, qsizetype index);
    void verify(Worker &w, qsizetype index);

    const QList<UpdateBackupEntry> &m_entries;
    UpdateBackupNames m_names;
    UpdateBackupNames m_displacedNames;
    UpdateBackupWork m_work;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::vector<qsizetype> m_end; // the index after the last entry below each entry
    // One element per entry, each written by the one job that handles the entry.
    std::vector<char> m_failed;
    std::vector<char> m_replaced;
    std::vector<UpdateBackupIdentity> m_putAs;
    Progress *m_progress = nullptr;
};

Restore::Restore(const QString &root, const QString &backupDir,
                 const QList<UpdateBackupEntry> &entries, int threads)
    : m_entries(entries),
      m_work(threads),
      m_end(size_t(entries.size())),
      m_failed(size_t(entries.size())),
      m_replaced(size_t(entries.size())),
      m_putAs(size_t(entries.size()))
{
    for (int i = 0; i < threads; ++i) {
        m_workers.push_back(std::make_unique<Worker>(root, backupDir, &m_names, &m_displacedNames));
    }
    // The manifest lists a directory before what lies below it: the directories still open
    // while it is read in order are the ancestors of the entry at hand.
    QList<qsizetype> open;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QByteArray &path = entries.at(i).path;
        while (!open.isEmpty()) {
            const QByteArray &above = entries.at(open.last()).path;
            if (above.isEmpty() || (path.startsWith(above) && path.size() > above.size()
                                    && path.at(above.size()) == '/')) {
                break;
            }
            m_end[size_t(open.takeLast())] = i;
        }
        m_end[size_t(i)] = i + 1;
        if (entries.at(i).status.type == UpdateBackupStatus::Directory)
            open.append(i);
    }
    for (qsizetype index : std::as_const(open))
        m_end[size_t(index)] = entries.size();
}

// A restore that was killed half way left entries under temporary names beside the recorded
// ones; they are its own, never the update's, and go aside like anything else in the way.
void Restore::moveLeftTemporariesAside()
{
    QSet<QByteArray> recorded;
    recorded.reserve(m_entries.size());
    for (const UpdateBackupEntry &e : m_entries)
        recorded.insert(e.path);
    QList<qsizetype> batch;
    const auto hand = [this, &batch, &recorded] {
        m_work.add([this, batch, &recorded](int worker) {
            for (qsizetype index : batch)
                moveLeftTemporariesAside(*m_workers[worker], index, recorded);
        });
        batch.clear();
    };
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (!isDirectory(i))
            continue;
        batch.append(i);
        if (batch.size() == BatchSize)
            hand();
    }
    if (!batch.isEmpty())
        hand();
    m_work.run();
}

void Restore::moveLeftTemporariesAside(Worker &w, qsizetype directory, const QSet<QByteArray> &recorded)
{
    const QByteArray &path = entry(directory).path;
    UpdateBackupStatus now;
    QList<QByteArray> names;
    if (!w.installation.status(path, now) || now.type != UpdateBackupStatus::Directory
        || !w.installation.list(path, names)) {
        return;
    }
    for (const QByteArray &name : std::as_const(names)) {
        const QByteArray child = childPath(path, name);
        // One that cannot be moved stands beside the installation's entries and harms none.
        if (UpdateBackupTree::isTemporaryName(name) && !recorded.contains(child))
            clear(w, LeftTemporaries, directory, child);
    }
}

void Restore::putBack()
{
    if (m_entries.isEmpty())
        return;
    // The installation directory itself, then what lies in it.
    m_work.add([this](int worker) { putBackBatch(worker, { 0 }); });
    m_work.run();
}

void Restore::putBackBelow(int worker, qsizetype directory)
{
    QList<qsizetype> batch;
    for (qsizetype i = directory + 1; i < m_end[size_t(directory)]; i = m_end[size_t(i)]) {
        batch.append(i);
        if (batch.size() == BatchSize) {
            m_work.add([this, batch](int worker) { putBackBatch(worker, batch); });
            batch.clear();
        }
    }
    putBackBatch(worker, batch);
}

void Restore::putBackBatch(int worker, const QList<qsizetype> &batch)
{
    Worker &w = *m_workers[worker];
    QList<Pending> pending;
    for (qsizetype index : batch) {
        if (!putBack(w, index, pending)) {
            // Below a directory that did not come back, nothing is touched: what stands there
            // now may lead anywhere.
            for (qsizetype i = index; i < m_end[size_t(index)]; ++i)
                fail(w, PutBack, i);
        } else if (isDirectory(index)) {
            m_work.add([this, index](int worker) { putBackBelow(worker, index); });
        }
        if (m_progress) {
            const UpdateBackupStatus &status = entry(index).status;
            m_progress->add(1, status.type == UpdateBackupStatus::File ? status.size : 0);
        }
    }
    if (!pending.isEmpty())
        w.pending.append(pending);
}

// Moves whatever stands at path aside; it is never written through or deleted.
bool Restore::clear(Worker &w, Step step, qsizetype index, const QByteArray &path)
{
    QByteArray where;
    if (!w.installation.moveAside(path, w.displacedTree, where))
        return false;
    w.displaced.append({ step, index, where, path });
    return true;
}

bool Restore::putBack(Worker &w, qsizetype index, QList<Pending> &pending)
{
    const UpdateBackupEntry &e = entry(index);
    const UpdateBackupStatus &recorded = e.status;
    UpdateBackupStatus now;
    UpdateBackupStatus copy;
    if (!w.installation.status(e.path, now))
        return false;

    switch (recorded.type) {
    case UpdateBackupStatus::Directory:
        // Its attributes follow once everything below it is back, which may need it writable.
        if (now.type == UpdateBackupStatus::Directory)
            return true;
        if (now.type != UpdateBackupStatus::Missing && !clear(w, PutBack, index))
            return false;
        return w.installation.putDirectory(e.path);
    case UpdateBackupStatus::File:
        if (isUnchanged(now, recorded))
            return true;
        // A copy that is no longer whole must not take the entry's place.
        if (!w.copies.status(e.path, copy) || copy.type != UpdateBackupStatus::File
            || copy.size != recorded.size) {
            return false;
        }
        if (now.type != UpdateBackupStatus::Missing && now.type != UpdateBackupStatus::File
            && !clear(w, PutBack, index)) {
            return false;
        }
        {
            Pending file{ index, QByteArray(), UpdateBackupIdentity() };
            if (!w.installation.prepareFile(e.path, w.copies, e.path, recorded, file.temporary,
                                            file.identity)) {
                return false;
            }
            pending.append(file);
        }
        return true;
    case UpdateBackupStatus::Link:
        if (isUnchanged(now, recorded))
            return true;
        if (now.type != UpdateBackupStatus::Missing && now.type != UpdateBackupStatus::Link
            && !clear(w, PutBack, index)) {
            return false;
        }
        return w.installation.putLink(e.path, e.target, recorded);
    default:
        return false;
    }
}

// Renames the prepared files over their entries, their data already on disk: a rename over a
// file whose data is not may wait for it to be written, one file at a time.
void Restore::replacePending()
{
    QList<QList<Pending>> batches;
    for (const auto &worker : m_workers) {
        batches += worker->pending;
        worker->pending.clear();
    }
    if (batches.isEmpty())
        return;
    Worker &first = *m_workers.front();
    if (!first.installation.sync()) {
        for (const QList<Pending> &batch : std::as_const(batches)) {
            for (const Pending &file : batch) {
                first.installation.discard(file.temporary);
                fail(first, Replace, file.index);
            }
        }
        return;
    }
    for (const QList<Pending> &batch : std::as_const(batches))
        m_work.add([this, batch](int worker) { replaceBatch(worker, batch); });
    m_work.run();
}

void Restore::replaceBatch(int worker, const QList<Pending> &batch)
{
    Worker &w = *m_workers[worker];
    for (const Pending &file : batch) {
        const QByteArray &path = entry(file.index).path;
        UpdateBackupStatus now;
        if (!w.installation.status(path, now)) {
            w.installation.discard(file.temporary);
            fail(w, Replace, file.index);
            continue;
        }
        // The update's version stays in displaced until the backup directory goes: a failed
        // restore loses nothing, and its blocks are freed at program end, not while the window
        // waits for the restore.
        QByteArray where;
        if (now.type == UpdateBackupStatus::File
            && w.installation.linkAside(path, w.displacedTree, where)) {
            w.displaced.append({ Replace, file.index, where, path });
        }
        bool blocked = false;
        // A file that cannot be replaced may still be renamed out of the way.
        if (!w.installation.replace(file.temporary, path, blocked)
            && (!blocked || !clear(w, Replace, file.index)
                || !w.installation.replace(file.temporary, path, blocked))) {
            w.installation.discard(file.temporary);
            fail(w, Replace, file.index);
            continue;
        }
        m_replaced[size_t(file.index)] = 1;
        m_putAs[size_t(file.index)] = file.identity;
    }
}

void Restore::putDirectoryAttributesBack()
{
    // Deepest first: a read-only directory must not stop the ones below it. The directories of
    // one depth do not depend on each other.
    QList<QList<qsizetype>> byDepth;
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (!isDirectory(i) || m_failed[size_t(i)])
            continue;
        const QByteArray &path = entry(i).path;
        const qsizetype depth = path.isEmpty() ? 0 : path.count('/') + 1;
        if (byDepth.size() <= depth)
            byDepth.resize(depth + 1);
        byDepth[depth].append(i);
    }
    for (qsizetype depth = byDepth.size() - 1; depth >= 0; --depth) {
        const QList<qsizetype> &level = byDepth.at(depth);
        for (qsizetype start = 0; start < level.size(); start += BatchSize) {
            const QList<qsizetype> batch = level.mid(start, BatchSize);
            m_work.add([this, batch](int worker) {
                for (qsizetype index : batch)
                    putDirectoryAttributesBack(*m_workers[worker], index);
            });
        }
        m_work.run();
    }
}

void Restore::putDirectoryAttributesBack(Worker &w, qsizetype index)
{
    const UpdateBackupEntry &e = entry(index);
    const UpdateBackupStatus &recorded = e.status;
    UpdateBackupStatus now;
    if (!w.installation.status(e.path, now) || now.type != UpdateBackupStatus::Directory) {
        fail(w, DirectoryAttributes, index);
        return;
    }
    const bool ownerDiffers = UpdateBackupTree::setsOwners()
            && (now.owner != recorded.owner || now.group != recorded.group);
    if ((now.mode != recorded.mode || ownerDiffers) && !w.installation.setAttributes(e.path, recorded))
        fail(w, DirectoryAttributes, index);
}

void Restore::verify()
{
    // In runs of the manifest's order, where consecutive entries share their directories.
    for (qsizetype start = 0; start < m_entries.size(); start += BatchSize) {
        const qsizetype end = qMin(start + BatchSize, m_entries.size());
        m_work.add([this, start, end](int worker) {
            for (qsizetype i = start; i < end; ++i)
                verify(*m_workers[worker], i);
        });
    }
    m_work.run();
}

void Restore::verify(Worker &w, qsizetype index)
{
    if (m_failed[size_t(index)])
        return;
    const UpdateBackupEntry &e = entry(index);
    const UpdateBackupStatus &recorded = e.status;
    UpdateBackupStatus now;
    bool ok = w.installation.status(e.path, now) && now.type == recorded.type;
    if (ok && recorded.type == UpdateBackupStatus::Link) {
        QByteArray target;
        ok = w.installation.readLink(e.path, target) && target == e.target;
    } else if (ok) {
        ok = now.mode == recorded.mode
                && (recorded.type != UpdateBackupStatus::File || now.size == recorded.size);
    }
    if (ok && UpdateBackupTree::setsOwners())
        ok = now.owner == recorded.owner && now.group == recorded.group;
    // A file put back had its bytes compared with the copy when it was made; the entry must be
    // that very file.
    if (ok && m_replaced[size_t(index)])
        ok = now.identity.sameObject(m_putAs[size_t(index)]);
    if (!ok)
        fail(w, Verify, index);
}

QList<QByteArray> Restore::failures() const
{
    QList<Failure> all;
    for (const auto &worker : m_workers)
        all += worker->failures;
    std::sort(all.begin(), all.end(), [](const Failure &a, const Failure &b) {
        if (a.step != b.step)
            return a.step < b.step;
        // The directories' attributes go deepest first, so from the end of the manifest.
        return a.step == DirectoryAttributes ? a.index > b.index : a.index < b.index;
    });
    QList<QByteArray> paths;
    paths.reserve(all.size());
    for (const Failure &failure : std::as_const(all))
        paths.append(failure.index < 0 ? QByteArray() : entry(failure.index).path);
    return paths;
}

QList<QPair<QByteArray, QByteArray>> Restore::displaced() const
{
    QList<Displaced> all;
    for (const auto &worker : m_workers)
        all += worker->displaced;
    // One entry's items all come from the one job that handled it, in the order they were moved.
    std::stable_sort(all.begin(), all.end(), [](const Displaced &a, const Displaced &b) {
        return a.step != b.step ? a.step < b.step : a.index < b.index;
    });
    QList<QPair<QByteArray, QByteArray>> items;
    items.reserve(all.size());
    for (const Displaced &item : std::as_const(all))
        items.append({ item.where, item.path });
    return items;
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

UpdateBackup::UpdateBackup() : m_threads(UpdateBackupWork::defaultThreads()) { }

UpdateBackup::~UpdateBackup()
{
    removeDirectory();
}

// The removal never follows a link: the backup directory holds whatever the update put in the way.
// Its lock goes only after it, so that no sweep takes a directory still being removed.
void UpdateBackup::removeDirectory()
{
    if (m_backupDir.isEmpty() || m_keep)
        return;
    UpdateBackupTree::removeAll(m_backupDir, m_threads);
    m_backupDir.clear();
    m_restorable = false;
    m_owner.reset();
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
        dropIncomplete();
        return false;
    }

    m_root = QFileInfo(installDir).canonicalFilePath();
    if (m_root.isEmpty()) {
        error = backupError(shown(QByteArray()));
        dropIncomplete();
        return false;
    }
    QByteArray failed;
    if (!walk(failed)) {
        error = backupError(shown(failed));
        dropIncomplete();
        return false;
    }
    waitForNewerTimestamps();

    // Everything the manifest lists is on disk before the manifest is.
    const QString manifest = QDir(m_backupDir).filePath(ManifestName);
    if (!UpdateBackupTree(QDir(m_backupDir).filePath(FilesDirName)).sync()
        || !UpdateBackupManifest::write(manifest, m_root, m_entries)) {
        error = backupError(manifest);
        dropIncomplete();
        return false;
    }
    m_restorable = true;
    return true;
}

// A backup that cannot be completed is never put back, and goes at once: on a full disk its
// space is wanted while the failure waits on screen. What cannot be removed now stays, with its
// lock, for the destructor and the next updater's sweep.
void UpdateBackup::dropIncomplete()
{
    m_entries.clear();
    if (!UpdateBackupTree::removeAll(m_backupDir, m_threads))
        return;
    m_backupDir.clear();
    m_owner.reset();
}

bool UpdateBackup::walk(QByteArray &failed)
{
    QList<UpdateBackupIdentity> own;
    for (const QString &path : m_ownPaths + QStringList{ m_backupDir }) {
        UpdateBackupIdentity identity;
        if (UpdateBackupTree::identityOf(path, identity))
            own.append(identity);
    }
    qint64 entries = 0;
    qint64 bytes = 0;
    if (m_progress)
        countInstallation(m_root, entries, bytes);
    Progress progress(m_progress, entries, bytes);
    Walk walk(m_root, QDir(m_backupDir).filePath(FilesDirName), own, m_threads, progress);
    return walk.run(m_entries, failed);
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
    Restore restore(m_root, m_backupDir, m_entries, m_threads);
    qint64 bytes = 0;
    for (const UpdateBackupEntry &entry : std::as_const(m_entries)) {
        if (entry.status.type == UpdateBackupStatus::File)
            bytes += entry.status.size;
    }
    Progress progress(m_progress, m_entries.size(), bytes);
    restore.setProgress(&progress);
    restore.moveLeftTemporariesAside();
    restore.putBack();
    restore.replacePending();
    restore.putDirectoryAttributesBack();
    restore.verify();
    restore.sync();
    QList<QByteArray> failures = restore.failures();
    const QList<QPair<QByteArray, QByteArray>> displaced = restore.displaced();
    if (!displaced.isEmpty()
        && !writeDisplacedList(QDir(m_backupDir).filePath(DisplacedListName), displaced)) {
        failures.append(DisplacedListName.toUtf8());
    }

    if (failures.isEmpty()) {
        m_restorable = false;
        m_keep = false;
        return true;
    }
    m_keep = true;
    error = QStringLiteral("Не удалось восстановить %1. Резервная копия сохранена: %2")
                    .arg(shown(failures.first()), QDir::toNativeSeparators(m_backupDir));
    if (failures.size() > 1) {
        error += QStringLiteral("\nЕщё ошибок восстановления: %1.").arg(failures.size() - 1);
    }
    return false;
}
