#ifndef UPDATE_BACKUP_WORK_H
#define UPDATE_BACKUP_WORK_H

#include <QMutex>
#include <QWaitCondition>

#include <functional>
#include <vector>

// Jobs run side by side on the threads of a pool of their own. Each thread has a number, from 0 to
// threads() - 1, that a job is given, so that it works with the state of that thread only (its own
// directory descriptors, its own lists). A job may add jobs; run() returns once every job, those
// added included, is done. The job added last runs first, so that a thread that adds the jobs for
// the directories it found goes on below them, where its descriptors already lead.
class UpdateBackupWork
{
public:
    using Job = std::function<void(int worker)>;

    explicit UpdateBackupWork(int threads);

    UpdateBackupWork(const UpdateBackupWork &) = delete;
    UpdateBackupWork &operator=(const UpdateBackupWork &) = delete;

    int threads() const { return m_threads; }
    void add(Job job);
    void run();

    // Metadata calls cost kernel time in the calling thread, and scale with threads working in
    // different directories up to about this many.
    static int defaultThreads();

private:
    void work(int worker);

    const int m_threads;
    QMutex m_mutex;
    QWaitCondition m_changed;
    std::vector<Job> m_jobs;
    int m_busy = 0;
};

#endif // UPDATE_BACKUP_WORK_H
