#include <quorvanta/update_check.h>

#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <QXmlStreamReader>

namespace Quorvanta {

namespace {

// What IFW 4.8's maintenance tool prints for check-updates, after its log lines: an XML document
// <updates><update name=… version=… size=… id=…/>…</updates> and exit code 0 when there are
// updates; the line below and exit code 0 when there are none; exit code 1 when a repository
// cannot be read.
const QByteArray XmlStart = QByteArrayLiteral("<?xml");
const QByteArray NoUpdatesLine = QByteArrayLiteral("There are currently no updates available.");

} // namespace

UpdateCheck::UpdateCheck(const Options &options, QObject *parent)
    : QObject(parent),
      m_options(options),
      m_process(new QProcess(this)),
      m_timeout(new QTimer(this))
{
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_timeout->setSingleShot(true);
    connect(m_timeout, &QTimer::timeout, this, [this] {
        m_process->kill();
        m_process->waitForFinished();
        UpdateCheckResult result;
        result.error = tr("Maintenance tool не ответил за %1 с.").arg(m_options.timeoutMs / 1000);
        result.output = m_process->readAll();
        finish(result);
    });
    connect(m_process, &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus exitStatus) {
        if (!m_timeout->isActive())
            return; // ended by the time limit, which has reported
        const QByteArray output = m_process->readAll();
        if (exitStatus == QProcess::CrashExit) {
            UpdateCheckResult result;
            result.error = tr("Maintenance tool аварийно завершился.");
            result.output = output;
            finish(result);
            return;
        }
        finish(interpret(exitCode, output, m_options.package));
    });
    // Queued: errorOccurred may come from within start().
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || !m_timeout->isActive())
            return;
        UpdateCheckResult result;
        result.error = tr("Не удалось запустить %1: %2")
                               .arg(m_options.maintenanceTool, m_process->errorString());
        finish(result);
    }, Qt::QueuedConnection);
}

UpdateCheck::~UpdateCheck()
{
    // Not left running when the client goes: QProcess would end it anyway, with a warning.
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished();
    }
}

void UpdateCheck::start()
{
    if (isRunning()) {
        qWarning("UpdateCheck::start: a check is already running");
        return;
    }
    m_timeout->start(m_options.timeoutMs);
    if (m_options.maintenanceTool.isEmpty() || m_options.repository.isEmpty()) {
        UpdateCheckResult result;
        result.error = tr("Не заданы обязательные параметры обновления.");
        QMetaObject::invokeMethod(this, [this, result] { finish(result); }, Qt::QueuedConnection);
        return;
    }
    m_process->setWorkingDirectory(QFileInfo(m_options.maintenanceTool).absolutePath());
    m_process->start(m_options.maintenanceTool,
                     { QStringLiteral("--set-temp-repository"), m_options.repository,
                       QStringLiteral("--default-answer"), QStringLiteral("check-updates") });
    // A tool that asks a question reads the end of its input instead of waiting for an answer.
    m_process->closeWriteChannel();
}

bool UpdateCheck::isRunning() const
{
    return m_timeout->isActive();
}

void UpdateCheck::finish(const UpdateCheckResult &result)
{
    m_timeout->stop();
    Q_EMIT finished(result);
}

UpdateCheckResult UpdateCheck::interpret(int exitCode, const QByteArray &output,
                                         const QString &package)
{
    UpdateCheckResult result;
    result.output = output;
    if (exitCode != 0) {
        result.error = tr("Maintenance tool завершился с кодом %1.").arg(exitCode);
        return result;
    }
    const qsizetype xml = output.indexOf(XmlStart);
    if (xml < 0) {
        if (output.contains(NoUpdatesLine)) {
            result.status = UpdateCheckResult::None;
        } else {
            result.error = tr("Maintenance tool не сообщил, есть ли обновления.");
        }
        return result;
    }
    // Only the document itself is read: log lines may follow it.
    QXmlStreamReader reader(output.mid(xml));
    const bool listed = reader.readNextStartElement() && reader.name() == QLatin1String("updates");
    while (listed && reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("update")) {
            const QXmlStreamAttributes attributes = reader.attributes();
            AvailableUpdate update;
            update.id = attributes.value(QLatin1String("id")).toString();
            update.name = attributes.value(QLatin1String("name")).toString();
            update.version = attributes.value(QLatin1String("version")).toString();
            bool sized = false;
            const qint64 size = attributes.value(QLatin1String("size")).toLongLong(&sized);
            update.size = sized ? size : -1;
            if (update.id == package)
                result.updates.append(update);
        }
        reader.skipCurrentElement();
    }
    if (reader.hasError() || !listed) {
        result.updates.clear();
        result.error = tr("Не удалось прочитать список обновлений: %1")
                               .arg(listed ? reader.errorString() : tr("нет элемента updates"));
        return result;
    }
    result.status = result.updates.isEmpty() ? UpdateCheckResult::None : UpdateCheckResult::Available;
    return result;
}

} // namespace Quorvanta
