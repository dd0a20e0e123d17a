#ifndef UPDATE_START_CHECK_H
#define UPDATE_START_CHECK_H

#include "update_client_process.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

class QTimer;

// Starts the client of a newly installed version and waits in the background for the proof that
// it starts: its record "started" in the handoff file (UpdaterLauncher::confirmStarted replaces
// the updater's "starting" with it), or else its process still running at the end of the wait,
// or an exit with code 0 before that (the client chose to end). A client that cannot be started,
// or whose process ends by a signal or with another code before the proof, fails it. The file
// and the process are looked at every 100 ms; the client runs on whatever the outcome.
class UpdateStartCheck : public QObject
{
    Q_OBJECT

public:
    enum class Outcome { Confirmed, StillRunning, EndedNormally, Failed };
    Q_ENUM(Outcome)

    explicit UpdateStartCheck(QObject *parent = nullptr);

    // Starts program with arguments in workingDirectory and begins the wait, which ends in
    // finished(). False when the client could not be started: cause() says why, error the
    // system's text, and no signal follows. handoffFile may be empty: then only the process
    // proves the start.
    bool start(const QString &program, const QStringList &arguments,
               const QString &workingDirectory, const QString &handoffFile, QString &error);
    qint64 processId() const { return m_process.processId(); }
    bool isWaiting() const;
    // Ends the wait without an outcome; the client runs on.
    void stop();

    // Why the proof failed, in the user's words: "файл клиента пуст", "код 1", "сигнал 11".
    QString cause() const { return m_cause; }
    // How the wait ended, for the log: one line without its line feed.
    QByteArray description() const { return m_description; }

signals:
    void finished(UpdateStartCheck::Outcome outcome);

private:
    void check();
    void finish(Outcome outcome, const QByteArray &description);
    bool confirmed() const;

    UpdateClientProcess m_process;
    QString m_handoffFile;
    QTimer *m_poll;
    QElapsedTimer m_clock;
    QString m_cause;
    QByteArray m_description;
};

#endif // UPDATE_START_CHECK_H
