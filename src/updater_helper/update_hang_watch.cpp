#include "update_hang_watch.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>
#include <QTimer>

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

// Every entry below dir down to levels (0: all), never following a link.
void addTree(QCryptographicHash &hash, const QString &dir, int levels, int level = 1)
{
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        addEntry(hash, info);
        if (info.isDir() && !info.isSymLink() && (levels == 0 || level < levels))
            addTree(hash, info.filePath(), levels, level + 1);
    }
}

} // namespace

UpdateHangWatch::UpdateHangWatch(QObject *parent)
    : QObject(parent), m_timer(new QTimer(this)), m_limitMs(limitMs())
{
    m_timer->setInterval(int(qMax(MinimumPollMs, m_limitMs / PollsPerLimit)));
    connect(m_timer, &QTimer::timeout, this, &UpdateHangWatch::poll);
}

qint64 UpdateHangWatch::limitMs()
{
    bool ok = false;
    const qint64 shorter = qEnvironmentVariable(LimitVariable).toLongLong(&ok);
    return ok && shorter > 0 ? qMin(shorter, LimitMs) : LimitMs;
}

void UpdateHangWatch::start(const QString &installDir, const QString &cacheDir)
{
    m_installDir = installDir;
    m_cacheDir = cacheDir;
    m_last = fingerprint();
    m_quiet.start();
    setHung(false);
    m_timer->start();
}

void UpdateHangWatch::stop()
{
    m_timer->stop();
    setHung(false);
}

void UpdateHangWatch::noteActivity()
{
    m_quiet.restart();
    setHung(false);
}

void UpdateHangWatch::poll()
{
    const QByteArray now = fingerprint();
    if (now != m_last) {
        m_last = now;
        noteActivity();
        return;
    }
    if (m_quiet.elapsed() >= m_limitMs)
        setHung(true);
}

QByteArray UpdateHangWatch::fingerprint() const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    addEntry(hash, QFileInfo(m_installDir));
    addTree(hash, m_installDir, InstallationLevels);
    addTree(hash, m_cacheDir, 0);
    return hash.result();
}

void UpdateHangWatch::setHung(bool hung)
{
    if (hung == m_hung)
        return;
    m_hung = hung;
    emit hungChanged(hung);
}
