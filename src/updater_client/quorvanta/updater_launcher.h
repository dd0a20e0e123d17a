#ifndef QUORVANTA_UPDATER_LAUNCHER_H
#define QUORVANTA_UPDATER_LAUNCHER_H

#include <quorvanta/update_outcome.h>
#include <quorvanta/updater_version.h>

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

class QFileSystemWatcher;
class QTimer;

namespace Quorvanta {

// Starts the Quorvanta updater for the running client and hands over through a private file.
// After start() exactly one signal follows: readyToQuit() (the client must now quit) or failed()
// (the update does not run; the client goes on).
class UpdaterLauncher : public QObject
{
    Q_OBJECT
public:
    struct Options {
        QString updater;                  // path of updater_helper(.exe)
        QString maintenanceTool;
        QString repository;
        QString application;              // empty: QCoreApplication::applicationFilePath()
        QString workingDirectory;         // empty: the application's directory
        QStringList applicationArguments; // used as given (for a restart with the same
                                          // arguments pass QCoreApplication::arguments().mid(1))
        QString expectedVersion;          // empty: no version check
        QString handoffFile;              // empty: defaultHandoffFile()
    };
    explicit UpdaterLauncher(const Options &options, QObject *parent = nullptr);
    void start();
    // Call when the client starts, before takeLastFailure(). When an update of this client's
    // installation (Options::workingDirectory, else the application's directory) was interrupted
    // and not yet put right, starts its recovery (Options::updater, else the updater's copy that
    // the interrupted update made) and returns true: readyToQuit() follows once the recovery has
    // taken over (the client must quit; the recovery restores the installation and starts the
    // client again), or failed() (the client goes on). False: nothing to resume, no signal.
    bool resumeInterruptedUpdate();
    static QString defaultHandoffFile();
    static QString takeLastFailure(const QString &handoffFile = defaultHandoffFile());
    static UpdateOutcome takeLastOutcome(const QString &handoffFile = defaultHandoffFile());
    // Call once the client is up, its main window shown: after an update the updater waits for
    // this proof that the new version starts, and puts the old one back without it. False when
    // no updater waits (no "starting" record) or the answer could not be written.
    static bool confirmStarted(const QString &handoffFile = defaultHandoffFile());
Q_SIGNALS:
    void readyToQuit();
    void failed(const QString &message);

private:
    bool launch(QString &error);
    void watchHandoff();
    QString application() const;
    QString workingDirectory() const;
    bool checkPlace(QString &error) const;
    void checkHandoff();
    void finish(bool ready, const QString &message = QString());

    Options m_options;
    QString m_handoffFile;
    QFileSystemWatcher *m_watcher;
    QTimer *m_poll;
    QElapsedTimer m_clock;
    QString m_answerError; // why the last try to answer "ready" failed
    QByteArray m_staleRecord; // what a resumed update's handoff file held before its recovery
    bool m_active;
    bool m_resuming;
};

} // namespace Quorvanta

#ifndef QUORVANTA_NO_DEPRECATED
// The name of the 1.0 release, for one more version.
using UpdaterLauncher Q_DECL_DEPRECATED_X("Use Quorvanta::UpdaterLauncher") = Quorvanta::UpdaterLauncher;
#endif

#endif // QUORVANTA_UPDATER_LAUNCHER_H
