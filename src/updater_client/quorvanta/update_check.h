#ifndef QUORVANTA_UPDATE_CHECK_H
#define QUORVANTA_UPDATE_CHECK_H

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

class QProcess;
class QTimer;

namespace Quorvanta {

// One update that the repository offers for a package.
struct AvailableUpdate
{
    QString id;       // the package, com.trelvinox.murmurnet
    QString name;     // its display name
    QString version;  // the version to pass as UpdaterLauncher::Options::expectedVersion
    qint64 size = -1; // unpacked bytes; -1 when the repository gives none
};

struct UpdateCheckResult
{
    enum Status {
        Available, // updates holds the package's update
        None,      // the installation is up to date
        Failed     // error says why; output holds what the tool printed
    };
    Status status = Failed;
    QList<AvailableUpdate> updates;
    QString error;
    QByteArray output;
};

// Asks the installation's maintenance tool which updates the repository offers
// ("maintenancetool --set-temp-repository <url> check-updates"), in the background. After
// start() exactly one finished() follows. Nothing is installed or changed.
class UpdateCheck : public QObject
{
    Q_OBJECT
public:
    struct Options {
        QString maintenanceTool;
        QString repository;  // as UpdaterLauncher::Options::repository
        QString package = QStringLiteral("com.trelvinox.murmurnet");
        int timeoutMs = 5 * 60 * 1000; // then the tool is ended and the check fails
    };
    explicit UpdateCheck(const Options &options, QObject *parent = nullptr);
    ~UpdateCheck() override;

    void start();
    bool isRunning() const;

    // What the tool's exit code and output (standard output and error merged) say for package.
    static UpdateCheckResult interpret(int exitCode, const QByteArray &output, const QString &package);

Q_SIGNALS:
    void finished(const Quorvanta::UpdateCheckResult &result);

private:
    void finish(const UpdateCheckResult &result);

    Options m_options;
    QProcess *m_process;
    QTimer *m_timeout;
};

} // namespace Quorvanta

Q_DECLARE_METATYPE(Quorvanta::UpdateCheckResult)

#endif // QUORVANTA_UPDATE_CHECK_H
