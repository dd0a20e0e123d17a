#include "update_hang_watch.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <atomic>

namespace {

const char LimitVariable[] = "QUORVANTA_UPDATER_TEST_HANG_LIMIT_MS";
// The directories are looked at this many times within the limit, and never more often than
// MinimumPollMs, so that a look costs the window nothing.
constexpr qint64 PollsPerLimit = 20;
constexpr qint64 MinimumPollMs = 50;
// The installation's levels looked at: the tool deletes and unpacks whole directories there, and
// each change of a directory's entries changes its time.
constexpr int InstallationLevels = 3;

void addEntry(QCryptographicHash &hash, const QFileInfo &info)
{
    const QByteArray line = info.filePath().toUtf8() + ' ' + QByteArray::number(info.size()) + ' '
            + QByteArray::number(info.lastModified().toMSecsSinceEpoch()) + ' '
            + QByteArray::number(info.metadataChangeTime().toMSecsSinceEpoch()) + '\n';
    hash.addData(line);
}

// Every entry below dir down to levels (0: all), never following a link; it gives up as soon as
// cancelled is set.
void addTree(QCryptographicHash &hash, const QString &dir, const std::atomic<bool> &cancelled,
             int levels, int level = 1)
{
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext() && !cancelled.load(std::memory_order_relaxed)) {
        it.next();
        const QFileInfo info = it.fileInfo();
        addEntry(hash, info);
        if (info.isDir() && !info.isSymLink() && (levels == 0 || level < levels))
            addTree(hash, info.filePath(), cancelled, levels, level + 1);
    }
}

// What the tool may change as it works: the installation's top levels and its whole cache.
QByteArray fingerprint(const QString &installDir, const QString &cacheDir,
                       const std::atomic<bool> &cancelled)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    addEntry(hash, QFileInfo(installDir));
    addTree(hash, installDir, cancelled, InstallationLevels);
    addTree(hash, cacheDir, cancelled, 0);
    return hash.result();
}

} // namespace

UpdateHangWatch::UpdateHangWatch(QObject *parent)
    : QObject(parent), m_timer(new QTimer(this)), m_limitMs(limitMs())
{
    m_timer->setInterval(int(qMax(MinimumPollMs, m_limitMs / PollsPerLimit)));
    connect(m_timer, &QTimer::timeout, this, &UpdateHangWatch::poll);
}

UpdateHangWatch::~UpdateHangWatch()
{
    endLooker();
}

qint64 UpdateHangWatch::limitMs()
{
    bool ok = false;
    const qint64 shorter = qEnvironmentVariable(LimitVariable).toLongLong(&ok);
    return ok && shorter > 0 ? qMin(shorter, LimitMs) : LimitMs;
}

void UpdateHangWatch::start(const QString &installDir, const QString &cacheDir)
{
    stop();
    m_installDir = installDir;
    m_cacheDir = cacheDir;
    m_last.clear();
    m_cancelled = false;
    m_thread = new QThread(this);
    m_looker = new QObject;
    m_looker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_looker, &QObject::deleteLater);
    m_thread->start();
    m_quiet.start();
    m_timer->start();
    poll();
}

void UpdateHangWatch::stop()
{
    endLooker();
    setHung(false);
}

// A look under way gives up at its next entry, so that the window's thread, which ends the tool's
// stage here, never waits for a walk of a large installation.
void UpdateHangWatch::endLooker()
{
    m_timer->stop();
    ++m_round;
    m_looking = false;
    if (!m_thread)
        return;
    m_cancelled = true;
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
    m_looker = nullptr;
}

void UpdateHangWatch::noteActivity()
{
    m_quiet.restart();
    setHung(false);
}

void UpdateHangWatch::poll()
{
    if (m_looking || !m_looker)
        return;
    m_looking = true;
    const int round = m_round;
    QMetaObject::invokeMethod(m_looker, [this, round, installDir = m_installDir, cacheDir = m_cacheDir] {
        const QByteArray now = fingerprint(installDir, cacheDir, m_cancelled);
        QMetaObject::invokeMethod(this, [this, round, now] { take(round, now); }, Qt::QueuedConnection);
    });
}

void UpdateHangWatch::take(int round, const QByteArray &fingerprint)
{
    if (round != m_round)
        return;
    m_looking = false;
    if (fingerprint != m_last) {
        // The first look only sets what later ones are compared with.
        if (!m_last.isEmpty())
            noteActivity();
        m_last = fingerprint;
        return;
    }
    if (m_quiet.elapsed() >= m_limitMs)
        setHung(true);
}

void UpdateHangWatch::setHung(bool hung)
{
    if (hung == m_hung)
        return;
    m_hung = hung;
    emit hungChanged(hung);
}
