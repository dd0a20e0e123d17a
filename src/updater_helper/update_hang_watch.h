#ifndef UPDATE_HANG_WATCH_H
#define UPDATE_HANG_WATCH_H

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <atomic>

class QThread;
class QTimer;

// Tells when the maintenance tool looks hung: it has printed nothing, the installation's top
// levels have not changed and nothing in its cache (its downloads) has moved for Limit. The
// tool's output is reported by the caller; the directories are looked at on a timer.
class UpdateHangWatch : public QObject
{
    Q_OBJECT

public:
    // The longest silent stretch of a normal update is far shorter (see README, The window).
    static constexpr qint64 LimitMs = 10 * 60 * 1000;

    explicit UpdateHangWatch(QObject *parent = nullptr);
    ~UpdateHangWatch() override;

    // The limit in force: LimitMs, or a shorter one that tests set through
    // QUORVANTA_UPDATER_TEST_HANG_LIMIT_MS; nothing makes it longer or switches it off.
    static qint64 limitMs();

    void start(const QString &installDir, const QString &cacheDir);
    void stop();
    // The tool printed something.
    void noteActivity();

signals:
    // True once the tool has shown no sign of work for the limit; false when it shows one again.
    void hungChanged(bool hung);

private:
    void endLooker();
    void poll();
    void take(int round, const QByteArray &fingerprint);
    void setHung(bool hung);

    QString m_installDir;
    QString m_cacheDir;
    QByteArray m_last;
    QElapsedTimer m_quiet;
    QTimer *m_timer;
    // The directories are looked at here, off the window's thread; one look at a time.
    QThread *m_thread = nullptr;
    QObject *m_looker = nullptr;
    bool m_looking = false;
    std::atomic<bool> m_cancelled{ false };
    int m_round = 0; // a look from before the last start() or stop() is not taken
    qint64 m_limitMs;
    bool m_hung = false;
};

#endif // UPDATE_HANG_WATCH_H
