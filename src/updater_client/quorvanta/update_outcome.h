#ifndef QUORVANTA_UPDATE_OUTCOME_H
#define QUORVANTA_UPDATE_OUTCOME_H

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>

namespace Quorvanta {

// What became of the last update, as the handoff file tells it (UpdaterLauncher::takeLastOutcome).
class UpdateOutcome
{
    Q_GADGET
public:
    enum Kind {
        None,                    // no outcome to tell: no update ran, or it was told already
        Succeeded,               // installed, and the new version started as far as is known
        Failed,                  // the update failed and the installation was put back
        InterruptedAndRecovered, // the updater was killed; the installation was put back later
        NewVersionDidNotStart,   // installed, but the new version did not start: the old one
                                 // is back; do not offer failedVersion() again by itself
        Unknown                  // an update still under way, a start check still running or
                                 // cut off, or a record that cannot be read
    };
    Q_ENUM(Kind)

    UpdateOutcome() = default;

    Kind kind() const { return m_kind; }
    bool isFailure() const
    {
        return m_kind == Failed || m_kind == InterruptedAndRecovered || m_kind == NewVersionDidNotStart;
    }
    // The text the user was shown, its last line naming the log; empty after a success.
    QString message() const { return m_message; }
    // The log of the run, from the last line of the message; empty when it names none.
    QString logPath() const { return m_logPath; }
    // The version that failed to install or to start, when the message names it.
    QString failedVersion() const { return m_failedVersion; }

    // The outcome that the handoff file's record stands for.
    static UpdateOutcome fromRecord(const QByteArray &record);

private:
    friend class UpdaterLauncher;
    UpdateOutcome(Kind kind, const QString &message) : m_kind(kind), m_message(message) { }

    Kind m_kind = None;
    QString m_message;
    QString m_logPath;
    QString m_failedVersion;
};

} // namespace Quorvanta

Q_DECLARE_METATYPE(Quorvanta::UpdateOutcome)

#endif // QUORVANTA_UPDATE_OUTCOME_H
