#include "update_start_check.h"

#include "update_file.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

namespace {

constexpr int PollMs = 100;
// A client that still runs this long after its start has started, confirmed or not.
constexpr qint64 ProofLimitMs = 30000;

const QByteArray StartedRecord = QByteArrayLiteral("started");

QString dialogTr(const char *text)
{
    return QCoreApplication::translate("QDialog", text);
}

// What kept the program from being started, as far as the file tells; the system's text for
// anything else.
QString startFailureCause(const QString &program, const QString &error)
{
    const QFileInfo file(program);
    if (!file.exists())
        return dialogTr("файл клиента не найден");
    if (file.isFile() && file.size() == 0)
        return dialogTr("файл клиента пуст");
    if (!file.isFile() || !file.isExecutable())
        return dialogTr("файл клиента не является исполняемым");
    return dialogTr("не удалось запустить файл клиента: %1").arg(error);
}

} // namespace

UpdateStartCheck::UpdateStartCheck(QObject *parent) : QObject(parent), m_poll(new QTimer(this))
{
    m_poll->setInterval(PollMs);
    connect(m_poll, &QTimer::timeout, this, &UpdateStartCheck::check);
}

bool UpdateStartCheck::start(const QString &program, const QStringList &arguments,
                             const QString &workingDirectory, const QString &handoffFile,
                             QString &error)
{
    m_handoffFile = handoffFile;
    m_cause.clear();
    m_description.clear();
    if (!m_process.start(program, arguments, workingDirectory, error)) {
        m_cause = startFailureCause(program, error);
        return false;
    }
    m_clock.start();
    m_poll->start();
    return true;
}

bool UpdateStartCheck::isWaiting() const
{
    return m_poll->isActive();
}

void UpdateStartCheck::stop()
{
    m_poll->stop();
}

void UpdateStartCheck::check()
{
    // The record first: a client that confirmed and then ended has proven its start.
    if (confirmed()) {
        finish(Outcome::Confirmed, "Client confirmed its start.");
        return;
    }
    switch (m_process.state()) {
    case UpdateClientProcess::State::Exited:
        if (m_process.exitCode() == 0) {
            finish(Outcome::EndedNormally, "Client exited with code 0 before it confirmed its start.");
            return;
        }
        m_cause = dialogTr("код %1").arg(m_process.exitCode());
        finish(Outcome::Failed, "Client exited with code " + QByteArray::number(m_process.exitCode())
                       + " before it confirmed its start.");
        return;
    case UpdateClientProcess::State::Crashed:
        m_cause = UpdateClientProcess::crashText(m_process.exitCode());
        finish(Outcome::Failed, "Client crashed (" + m_cause.toUtf8() + ") before it confirmed its start.");
        return;
    case UpdateClientProcess::State::NotStarted:
    case UpdateClientProcess::State::Running:
        break;
    }
    // Looked at only after a miss, so a proof found late still counts.
    if (m_clock.elapsed() >= ProofLimitMs) {
        finish(Outcome::StillRunning, "Client still runs " + QByteArray::number(ProofLimitMs / 1000)
                       + " s after its start, without a confirmation.");
    }
}

void UpdateStartCheck::finish(Outcome outcome, const QByteArray &description)
{
    m_poll->stop();
    m_description = description;
    emit finished(outcome);
}

bool UpdateStartCheck::confirmed() const
{
    if (m_handoffFile.isEmpty())
        return false;
    // Never through a link, and never waiting on a FIFO that someone put at the name.
    QFile file;
    if (!UpdateFile::openForReading(file, m_handoffFile))
        return false;
    // One byte more than the record tells "started" from anything longer.
    return file.read(StartedRecord.size() + 1) == StartedRecord;
}
