#include "update_backup.h"

#include "update_backup_work.h"
#include "update_identity.h"
#include "update_leftovers.h"
#include "update_location.h"
#include "update_space.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <atomic>
#include <memory>
#include <vector>

namespace {

const QString FilesDirName = QStringLiteral("files");
const QString DisplacedDirName = QStringLiteral("displaced");
const QString DisplacedListName = QStringLiteral("displaced.list");
const QString ManifestName = QStringLiteral("manifest");

// What the descriptor limit leaves to the backup: the event loop, the log, the tool's pipes and
// Qt's own need the rest.
constexpr qint64 DescriptorReserve = 64;
// A change that leaves the size alone and lands in the timestamp tick of the backup itself cannot
// be seen from the timestamps: on a volume where every recorded time is a whole second, a tick is
// taken as two seconds (FAT stamps in two).
constexpr qint64 CoarseTickSeconds = 2;
// An entry changed this much after the last sign of life of an interrupted run was changed by
// someone else, after the run had died.
constexpr qint64 KeepSlackMs = 2000;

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

QString descriptorLimitText()
{
    const qint64 limit = UpdateBackupTree::descriptorLimit();
    return limit < 0 ? QStringLiteral("?") : QString::number(limit);
}

// The threads that the free descriptors allow: each holds a few trees' descriptors, and the
// event dispatcher of its own.
int threadsForDescriptors(int wanted, int treesPerThread)
{
    const qint64 free = UpdateBackupTree::descriptorsFree();
    if (free < 0)
        return wanted;
    const qint64 perThread = qint64(treesPerThread) * UpdateBackupTree::descriptorsPerTree() + 2;
    return int(qBound<qint64>(1, (free - DescriptorReserve) / perThread, qint64(wanted)));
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
// against and its space can be checked first; only an estimate, since the walk alone decides what
// is taken.
void countInstallation(const QString &root, qint64 &entries, qint64 &bytes,
                       UpdateSpace::Estimate &space)
{
    entries = 1;
    bytes = 0;
    space.addOther(0);
    const qsizetype rootLength = root.size() + 1;
    const auto count = [&](const QFileInfo &info) {
        ++entries;
        const qsizetype pathLength = info.filePath().size() - rootLength;
        if (info.isFile() && !info.isSymLink()) {
            bytes += info.size();
            space.addFile(info.size(), pathLength);
        } else {
            space.addOther(pathLength);
        }
    };
    QDirIterator top(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (top.hasNext()) {
        top.next();
        if (isExcluded(top.fileName().toUtf8()))
            continue;
        const QFileInfo info = top.fileInfo();
        count(info);
        if (info.isSymLink() || !info.isDir())
            continue;
        QDirIterator below(info.filePath(),
                           QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDirIterator::Subdirectories);
        while (below.hasNext()) {
            below.next();
            count(below.fileInfo());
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

    bool ranShortOfDescriptors() const
    {
        return std::any_of(m_workers.cbegin(), m_workers.cend(), [](const auto &w) {
            return w->installation.ranShortOfDescriptors() || w->copies.ranShortOfDescriptors();
        });
    }
    bool ranOutOfSpace() const
    {
        return std::any_of(m_workers.cbegin(), m_workers.cend(),
                           [](const auto &w) { return w->copies.ranOutOfSpace(); });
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
    if (status.type != UpdateBackupStatus::Other && !w.installation.attributes(path, entry.attributes)) {
        fail(path);
        return;
    }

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
    struct Options
    {
        QList<UpdateBackupIdentity> own; // never moved, wherever they lie
        qint64 backupTime = 0;
        qint64 keepAfter = -1; // a stamp; -1 keeps nothing
        QString keptDir;
    };

    Restore(const QString &root, const QString &backupDir, const QList<UpdateBackupEntry> &entries,
            int threads, const Options &options);

    void moveExtrasAside();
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
    QStringList kept() const;
    bool ranShortOfDescriptors() const;
    void setProgress(Progress *progress) { m_progress = progress; }

private:
    // In the order of the steps; a failure of the final sync names no entry.
    enum Step { Extras, PutBack, Replace, DirectoryAttributes, Verify, Sync };

    // index is the entry, or for an entry the manifest does not know, the directory that holds
    // it, which path then names.
    struct Failure
    {
        Step step;
        qsizetype index;
        QByteArray path;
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
        Worker(const QString &root, const QString &backupDir, const QString &keptDir,
               UpdateBackupNames *names, UpdateBackupNames *displacedNames)
            : installation(root, names),
              copies(QDir(backupDir).filePath(FilesDirName)),
              displacedTree(QDir(backupDir).filePath(DisplacedDirName), displacedNames),
              keptTree(keptDir)
        {
        }
        UpdateBackupTree installation;
        UpdateBackupTree copies;
        UpdateBackupTree displacedTree;
        UpdateBackupTree keptTree;
        QList<Failure> failures;
        QList<Displaced> displaced;
        QList<QByteArray> kept;
        QList<QList<Pending>> pending; // per batch, so per directory
    };

    const UpdateBackupEntry &entry(qsizetype index) const { return m_entries.at(index); }
    bool isDirectory(qsizetype index) const
    {
        return entry(index).status.type == UpdateBackupStatus::Directory;
    }
    void fail(Worker &w, Step step, qsizetype index, const QByteArray &extra = QByteArray())
    {
        w.failures.append({ step, index, extra });
        if (index >= 0 && extra.isEmpty())
            m_failed[size_t(index)] = 1;
    }
    bool clear(Worker &w, Step step, qsizetype index) { return clear(w, step, index, entry(index).path); }
    bool clear(Worker &w, Step step, qsizetype index, const QByteArray &path);
    bool keepIfChanged(Worker &w, const QByteArray &path, const UpdateBackupStatus &now);
    // Whether the entry named name in the directory of the given index belongs where it is
    // although the manifest does not list it.
    bool isExcused(Worker &w, qsizetype directory, const QByteArray &name, const QByteArray &path);
    void forEachDirectory(const std::function<void(Worker &, qsizetype)> &job);
    void moveExtrasAside(Worker &w, qsizetype directory);
    bool needsContentCheck(qsizetype index) const;

    void putBackBelow(int worker, qsizetype directory);
    void putBackBatch(int worker, const QList<qsizetype> &batch);
    bool putBack(Worker &w, qsizetype index, QList<Pending> &pending);
    bool attributesBack(Worker &w, qsizetype index);
    void replaceBatch(int worker, const QList<Pending> &batch);
    void putDirectoryAttributesBack(Worker &w, qsizetype index);
    void verify(Worker &w, qsizetype index);
    void verifyNoExtras(Worker &w, qsizetype directory);

    const QList<UpdateBackupEntry> &m_entries;
    const Options m_options;
    UpdateBackupNames m_names;
    UpdateBackupNames m_displacedNames;
    UpdateBackupWork m_work;
    std::vector<std::unique_ptr<Worker>> m_workers;
    QSet<QByteArray> m_recorded;
    QSet<quint64> m_coarseVolumes;
    std::vector<qsizetype> m_end; // the index after the last entry below each entry
    // One element per entry, each written by the one job that handles the entry.
    std::vector<char> m_failed;
    std::vector<char> m_replaced;
    std::vector<UpdateBackupIdentity> m_putAs;
    Progress *m_progress = nullptr;
};

Restore::Restore(const QString &root, const QString &backupDir,
                 const QList<UpdateBackupEntry> &entries, int threads, const Options &options)
    : m_entries(entries),
      m_options(options),
      m_work(threads),
      m_end(size_t(entries.size())),
      m_failed(size_t(entries.size())),
      m_replaced(size_t(entries.size())),
      m_putAs(size_t(entries.size()))
{
    for (int i = 0; i < threads; ++i) {
        m_workers.push_back(std::make_unique<Worker>(root, backupDir, options.keptDir, &m_names,
                                                     &m_displacedNames));
    }
    m_recorded.reserve(entries.size());
    // A volume whose every recorded time is a whole second stamps in seconds or coarser.
    const qint64 second = UpdateBackupTree::stampsPerSecond();
    QSet<quint64> fine;
    for (const UpdateBackupEntry &e : entries) {
        m_recorded.insert(e.path);
        const UpdateBackupStatus &s = e.status;
        if (s.modified % second != 0 || s.identity.changed % second != 0)
            fine.insert(s.identity.volume);
        else
            m_coarseVolumes.insert(s.identity.volume);
    }
    for (quint64 volume : std::as_const(fine))
        m_coarseVolumes.remove(volume);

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

// A file whose timestamps fall into the backup's own tick or later may have been changed after
// it was copied without a timestamp to show it.
bool Restore::needsContentCheck(qsizetype index) const
{
    const UpdateBackupStatus &s = entry(index).status;
    const qint64 tick = m_coarseVolumes.contains(s.identity.volume)
            ? CoarseTickSeconds * UpdateBackupTree::stampsPerSecond()
            : 1;
    const qint64 time = m_options.backupTime;
    const qint64 tickStart = time - ((time % tick) + tick) % tick;
    return qMax(s.modified, s.identity.changed) >= tickStart;
}

bool Restore::isExcused(Worker &w, qsizetype directory, const QByteArray &name, const QByteArray &path)
{
    if (m_recorded.contains(path))
        return true;
    if (entry(directory).path.isEmpty() && isExcluded(name))
        return true;
    UpdateBackupStatus status;
    if (m_options.own.isEmpty() || !w.installation.status(path, status))
        return false;
    return std::any_of(m_options.own.cbegin(), m_options.own.cend(),
                       [&status](const UpdateBackupIdentity &own) { return own.sameObject(status.identity); });
}

void Restore::forEachDirectory(const std::function<void(Worker &, qsizetype)> &job)
{
    QList<qsizetype> batch;
    const auto hand = [this, &batch, &job] {
        m_work.add([this, batch, job](int worker) {
            for (qsizetype index : batch)
                job(*m_workers[worker], index);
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

// Whatever the manifest does not list goes aside first: what the update added, a half-written
// file, what a restore killed half way left under a temporary name. Entries in the way of a
// recorded one that is no directory now go when that one is put back.
void Restore::moveExtrasAside()
{
    forEachDirectory([this](Worker &w, qsizetype directory) { moveExtrasAside(w, directory); });
}

void Restore::moveExtrasAside(Worker &w, qsizetype directory)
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
        // One that cannot be moved is named by the final check.
        if (!isExcused(w, directory, name, child))
            clear(w, Extras, directory, child);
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

// What changed after the given time is copied into the kept folder before it is replaced or
// moved aside; false when that copy could not be made, and then the entry must stay.
bool Restore::keepIfChanged(Worker &w, const QByteArray &path, const UpdateBackupStatus &now)
{
    if (m_options.keepAfter < 0 || now.type == UpdateBackupStatus::Missing)
        return true;
    qint64 newest = qMax(now.modified, now.identity.changed);
    if (now.type == UpdateBackupStatus::Directory && !w.installation.newestBelow(path, newest))
        return false;
    if (newest <= m_options.keepAfter)
        return true;
    if (!w.installation.keepCopy(path, w.keptTree))
        return false;
    w.kept.append(path);
    return true;
}

// Moves whatever stands at path aside; it is never written through or deleted.
bool Restore::clear(Worker &w, Step step, qsizetype index, const QByteArray &path)
{
    UpdateBackupStatus now;
    if (m_options.keepAfter >= 0 && (!w.installation.status(path, now) || !keepIfChanged(w, path, now)))
        return false;
    QByteArray where;
    if (!w.installation.moveAside(path, w.displacedTree, where))
        return false;
    w.displaced.append({ step, index, where, path });
    return true;
}

bool Restore::attributesBack(Worker &w, qsizetype index)
{
    const UpdateBackupEntry &e = entry(index);
    UpdateBackupAttributes now;
    return w.installation.attributes(e.path, now)
            && (now == e.attributes || w.installation.setExtendedAttributes(e.path, e.attributes));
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
        // A change of an extended attribute changes the ctime too, which isUnchanged compares.
        if (isUnchanged(now, recorded)
            && (!needsContentCheck(index) || w.installation.sameContent(e.path, w.copies, e.path, recorded.size))) {
            return true;
        }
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
            if (!w.installation.prepareFile(e.path, w.copies, e.path, recorded, e.attributes,
                                            file.temporary, file.identity)) {
                return false;
            }
            pending.append(file);
        }
        return true;
    case UpdateBackupStatus::Link:
        if (isUnchanged(now, recorded))
            return true;
        // A link the update re-pointed is kept like anything else in the way.
        if (now.type != UpdateBackupStatus::Missing && !clear(w, PutBack, index))
            return false;
        return w.installation.putLink(e.path, e.target, recorded, e.attributes);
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
        if (!w.installation.status(path, now) || !keepIfChanged(w, path, now)) {
            w.installation.discard(file.temporary);
            fail(w, Replace, file.index);
            continue;
        }
        // The update's version stays in displaced until the backup directory goes: a failed
        // restore loses nothing, and its blocks are freed at program end, not while the window
        // waits for the restore.
        QByteArray where;
        if (now.type == UpdateBackupStatus::File) {
            if (!w.installation.linkAside(path, w.displacedTree, where)) {
                w.installation.discard(file.temporary);
                fail(w, Replace, file.index);
                continue;
            }
            w.displaced.append({ Replace, file.index, where, path });
        }
        bool blocked = false;
        if (!w.installation.replace(file.temporary, path, blocked)) {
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
    // The mode before the extended attributes: an access ACL carries the mode's group bits.
    if (((now.mode != recorded.mode || ownerDiffers) && !w.installation.setAttributes(e.path, recorded))
        || !attributesBack(w, index)) {
        fail(w, DirectoryAttributes, index);
    }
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
    forEachDirectory([this](Worker &w, qsizetype directory) { verifyNoExtras(w, directory); });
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
    // An entry whose ctime is the recorded one has the recorded attributes.
    if (ok && !(now.identity == recorded.identity)) {
        UpdateBackupAttributes attributes;
        ok = w.installation.attributes(e.path, attributes) && attributes == e.attributes;
    }
    // A file put back had its bytes compared with the copy when it was made; the entry must be
    // that very file.
    if (ok && m_replaced[size_t(index)])
        ok = now.identity.sameObject(m_putAs[size_t(index)]);
    if (!ok)
        fail(w, Verify, index);
}

// The installation holds nothing the manifest does not list, but what is excused.
void Restore::verifyNoExtras(Worker &w, qsizetype directory)
{
    if (m_failed[size_t(directory)])
        return;
    QList<QByteArray> names;
    const QByteArray &path = entry(directory).path;
    if (!w.installation.list(path, names)) {
        fail(w, Verify, directory);
        return;
    }
    for (const QByteArray &name : std::as_const(names)) {
        const QByteArray child = childPath(path, name);
        if (!isExcused(w, directory, name, child))
            fail(w, Verify, directory, child);
    }
}

QList<QByteArray> Restore::failures() const
{
    QList<Failure> all;
    for (const auto &worker : m_workers)
        all += worker->failures;
    std::sort(all.begin(), all.end(), [](const Failure &a, const Failure &b) {
        if (a.step != b.step)
            return a.step < b.step;
        if (a.index != b.index) {
            // The directories' attributes go deepest first, so from the end of the manifest.
            return a.step == DirectoryAttributes ? a.index > b.index : a.index < b.index;
        }
        return a.path.isEmpty() != b.path.isEmpty() ? a.path.isEmpty() : walksBefore(a.path, b.path);
    });
    QList<QByteArray> paths;
    paths.reserve(all.size());
    for (const Failure &failure : std::as_const(all)) {
        paths.append(!failure.path.isEmpty() ? failure.path
                             : failure.index < 0 ? QByteArray()
                                                 : entry(failure.index).path);
    }
    return paths;
}

QList<QPair<QByteArray, QByteArray>> Restore::displaced() const
{
    QList<Displaced> all;
    for (const auto &worker : m_workers)
        all += worker->displaced;
    // One entry's items all come from the one job that handled it, in the order they were moved.
    std::stable_sort(all.begin(), all.end(), [](const Displaced &a, const Displaced &b) {
        if (a.step != b.step)
            return a.step < b.step;
        return a.index != b.index ? a.index < b.index : walksBefore(a.path, b.path);
    });
    QList<QPair<QByteArray, QByteArray>> items;
    items.reserve(all.size());
    for (const Displaced &item : std::as_const(all))
        items.append({ item.where, item.path });
    return items;
}

QStringList Restore::kept() const
{
    QList<QByteArray> all;
    for (const auto &worker : m_workers)
        all += worker->kept;
    std::sort(all.begin(), all.end(), walksBefore);
    all.erase(std::unique(all.begin(), all.end()), all.end());
    QStringList paths;
    for (const QByteArray &path : std::as_const(all))
        paths.append(QString::fromUtf8(path));
    return paths;
}

bool Restore::ranShortOfDescriptors() const
{
    return std::any_of(m_workers.cbegin(), m_workers.cend(), [](const auto &w) {
        return w->installation.ranShortOfDescriptors() || w->copies.ranShortOfDescriptors()
                || w->displacedTree.ranShortOfDescriptors() || w->keptTree.ranShortOfDescriptors();
    });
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
    UpdateBackupTree::removeAll(m_backupDir, threadsForDescriptors(m_threads, 1));
    m_backupDir.clear();
    m_restorable = false;
    m_owner.reset();
}

void UpdateBackup::setOwnPaths(const QStringList &paths)
{
    m_ownPaths = paths;
}

void UpdateBackup::setKeepChangedAfter(qint64 msecsSinceEpoch, const QString &keptDir)
{
    m_keepAfterMsecs = msecsSinceEpoch;
    m_keptDir = keptDir;
}

bool UpdateBackup::create(const QString &installDir, const QString &parentDir, QString &error)
{
    m_installDir = installDir;

    // A backup inside the installation would be rolled back by its own restore.
    const QString parent = parentDir;
    if (parent.isEmpty()
        || UpdateLocation::liesInside(UpdateLocation::resolvedPath(parent).toCaseFolded(),
                                      UpdateLocation::resolvedPath(installDir).toCaseFolded())) {
        error = QStringLiteral("Не удалось выбрать каталог резервной копии вне установки.");
        return false;
    }

    // Before anything is made: a backup that cannot fit stops here, with the figures.
    UpdateSpace::Volume volume;
    const bool spaceKnown = UpdateSpace::query(parent, volume);
    UpdateSpace::Estimate space(volume.blockSize);
    qint64 entries = 0;
    qint64 bytes = 0;
    const QString root = QFileInfo(installDir).canonicalFilePath();
    if (!root.isEmpty())
        countInstallation(root, entries, bytes, space);
    if (spaceKnown && space.bytes() > volume.freeBytes) {
        error = UpdateSpace::shortageText(parent, space.bytes(), volume.freeBytes);
        return false;
    }
    // Whether a failure from here on is a full volume: the walk's calls tell, and the manifest,
    // written last, fails so when less is left than it needs.
    const auto outOfSpace = [&](bool walkFull) {
        UpdateSpace::Volume now;
        if (!walkFull && !(UpdateSpace::query(parent, now) && now.freeBytes < space.manifestBytes()))
            return false;
        dropIncomplete();
        UpdateSpace::query(parent, now);
        error = UpdateSpace::shortageText(parent, space.bytes(), now.freeBytes);
        return true;
    };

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
    // Any change from here on stamps its entry with this time's tick or a later one.
    m_time = UpdateBackupTree::clockNow();
    QByteArray failed;
    bool shortage = false;
    bool full = false;
    if (!walk(entries, bytes, failed, shortage, full)) {
        if (!shortage && outOfSpace(full))
            return false;
        error = shortage ? QStringLiteral("Не хватает дескрипторов файлов для копирования установки "
                                          "(ограничение %1).")
                                   .arg(descriptorLimitText())
                         : backupError(shown(failed));
        dropIncomplete();
        return false;
    }

    // Everything the manifest lists is on disk before the manifest is, and the manifest's name
    // before a journal names the backup.
    const QString manifest = QDir(m_backupDir).filePath(ManifestName);
    if (!UpdateBackupTree(QDir(m_backupDir).filePath(FilesDirName)).sync()
        || !UpdateBackupManifest::write(m_backupDir, m_root, m_time, m_entries)
        || !UpdateBackupTree(m_backupDir).flush(QByteArray())) {
        if (outOfSpace(false))
            return false;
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
    if (!UpdateBackupTree::removeAll(m_backupDir, threadsForDescriptors(m_threads, 1)))
        return;
    m_backupDir.clear();
    m_owner.reset();
}

QList<UpdateBackupIdentity> UpdateBackup::ownIdentities() const
{
    QList<UpdateBackupIdentity> own;
    for (const QString &path : m_ownPaths + QStringList{ m_backupDir, m_keptDir }) {
        UpdateBackupIdentity identity;
        if (!path.isEmpty() && UpdateBackupTree::identityOf(path, identity))
            own.append(identity);
    }
    return own;
}

bool UpdateBackup::walk(qint64 entries, qint64 bytes, QByteArray &failed, bool &shortage, bool &full)
{
    Progress progress(m_progress, entries, bytes);
    Walk walk(m_root, QDir(m_backupDir).filePath(FilesDirName), ownIdentities(),
              threadsForDescriptors(m_threads, 2), progress);
    const bool ok = walk.run(m_entries, failed);
    shortage = !ok && walk.ranShortOfDescriptors();
    full = !ok && walk.ranOutOfSpace();
    return ok;
}

bool UpdateBackup::open(const QString &installDir, const QString &backupDir, QString &error)
{
    return openBackup(installDir, backupDir, false, error);
}

bool UpdateBackup::openMoved(const QString &installDir, const QString &backupDir, QString &error)
{
    return openBackup(installDir, backupDir, true, error);
}

bool UpdateBackup::openBackup(const QString &installDir, const QString &backupDir, bool moved,
                              QString &error)
{
    m_installDir = installDir;
    const QString shownDir = QDir::toNativeSeparators(backupDir);
    if (!isComplete(backupDir)) {
        error = QStringLiteral("Резервная копия %1 неполна: в ней нет описи.").arg(shownDir);
        return false;
    }
    QString root;
    qint64 time = 0;
    QList<UpdateBackupEntry> entries;
    if (!UpdateBackupManifest::read(backupDir, root, time, entries)) {
        error = QStringLiteral("Не удалось прочитать опись резервной копии %1.").arg(shownDir);
        return false;
    }
    // The same directory, whatever spelling of it the manifest or the caller uses; two
    // directories whose names differ only in case are two installations.
    QString identityError;
    const QString rootKey = moved ? QString() : UpdateIdentity::key(root, identityError);
    if (!moved && (rootKey.isEmpty() || rootKey != UpdateIdentity::key(installDir, identityError))) {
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
    m_root = moved ? installDir : root;
    m_time = time;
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

QString UpdateBackup::filesDirectory(const QString &backupDir)
{
    return QDir(backupDir).filePath(FilesDirName);
}

bool UpdateBackup::restore(QString &error)
{
    if (!m_restorable)
        return true;

    QDir(m_backupDir).mkdir(DisplacedDirName);
    Restore::Options options;
    options.backupTime = m_time;
    if (!m_keptDir.isEmpty() && QDir().mkpath(m_keptDir)) {
        options.keptDir = m_keptDir;
        options.keepAfter = UpdateBackupTree::stampOfMsecsSinceEpoch(m_keepAfterMsecs + KeepSlackMs);
    }
    options.own = ownIdentities();
    m_kept.clear();
    // Without its kept folder, a restore that should keep what it replaces must not begin.
    if (!m_keptDir.isEmpty() && options.keptDir.isEmpty()) {
        m_keep = true;
        error = QStringLiteral("Не удалось создать папку %1 для изменённых файлов. Резервная копия "
                               "сохранена: %2")
                        .arg(QDir::toNativeSeparators(m_keptDir), QDir::toNativeSeparators(m_backupDir));
        return false;
    }
    Restore restore(m_root, m_backupDir, m_entries, threadsForDescriptors(m_threads, 4), options);
    qint64 bytes = 0;
    for (const UpdateBackupEntry &entry : std::as_const(m_entries)) {
        if (entry.status.type == UpdateBackupStatus::File)
            bytes += entry.status.size;
    }
    Progress progress(m_progress, m_entries.size(), bytes);
    restore.setProgress(&progress);
    restore.moveExtrasAside();
    restore.putBack();
    restore.replacePending();
    restore.putDirectoryAttributesBack();
    restore.verify();
    restore.sync();
    QList<QByteArray> failures = restore.failures();
    m_kept = restore.kept();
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
    if (restore.ranShortOfDescriptors()) {
        error = QStringLiteral("Не хватает дескрипторов файлов для восстановления установки "
                               "(ограничение %1). Резервная копия сохранена: %2")
                        .arg(descriptorLimitText(), QDir::toNativeSeparators(m_backupDir));
        return false;
    }
    error = QStringLiteral("Не удалось восстановить %1. Резервная копия сохранена: %2")
                    .arg(shown(failures.first()), QDir::toNativeSeparators(m_backupDir));
    if (failures.size() > 1) {
        error += QStringLiteral("\nЕщё ошибок восстановления: %1.").arg(failures.size() - 1);
    }
    return false;
}
