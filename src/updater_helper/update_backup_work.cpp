#include "update_backup_work.h"

#include <QThread>
#include <QThreadPool>

namespace {

constexpr int MaxThreads = 8;

} // namespace

UpdateBackupWork::UpdateBackupWork(int threads) : m_threads(qMax(1, threads)) { }

int UpdateBackupWork::defaultThreads()
{
    return qBound(1, QThread::idealThreadCount(), MaxThreads);
}

void UpdateBackupWork::add(Job job)
{
    QMutexLocker locker(&m_mutex);
    m_jobs.push_back(std::move(job));
    m_changed.wakeOne();
}

void UpdateBackupWork::run()
{
    {
        QMutexLocker locker(&m_mutex);
        if (m_jobs.empty())
            return;
    }
    // One thread is this one: a thread started when descriptors run short cannot make its event
    // dispatcher and ends the program.
    if (m_threads == 1) {
        work(0);
        return;
    }
    QThreadPool pool;
    pool.setMaxThreadCount(m_threads);
    for (int worker = 0; worker < m_threads; ++worker)
        pool.start([this, worker] { work(worker); });
    pool.waitForDone();
}

void UpdateBackupWork::work(int worker)
{
    QMutexLocker locker(&m_mutex);
    for (;;) {
        if (!m_jobs.empty()) {
            const Job job = std::move(m_jobs.back());
            m_jobs.pop_back();
            ++m_busy;
            locker.unlock();
            job(worker);
            locker.relock();
            --m_busy;
            if (m_jobs.empty() && m_busy == 0)
                m_changed.wakeAll();
            continue;
        }
        // Nothing queued, and no running job that could still add one: done.
        if (m_busy == 0)
            return;
        m_changed.wait(&m_mutex);
    }
}
