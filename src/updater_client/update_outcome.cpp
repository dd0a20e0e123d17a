#include <quorvanta/update_outcome.h>
#include <quorvanta/updater_launcher.h>
#include "updater_launcher_p.h"

#include <QFile>
#include <QRegularExpression>

namespace Quorvanta {

namespace {

// The records that tell an outcome, as the updater and this library write them. "started" is the
// client's proof that the new version is up; "ready" and "starting" (written by the updater before
// it starts the new version) tell none yet.
const QByteArray ContinueRecord = QByteArrayLiteral("continue");
const QByteArray StartedRecord = QByteArrayLiteral("started");
const QByteArray ErrorPrefix = QByteArrayLiteral("error\n");
const QString LogLinePrefix = QStringLiteral("Лог: ");

// The updater's texts that tell the kind of a failure and the version it concerned, matched on
// the message's first line.
const QString RecoveredText = QStringLiteral("Обновление было прервано; установка восстановлена.");

const QRegularExpression &notStartedPattern()
{
    static const QRegularExpression pattern(QStringLiteral(
            "^Новая версия (\\S+) не запустилась \\(.*\\); восстановлена версия \\S+\\.$"));
    return pattern;
}

const QRegularExpression &notInstalledPattern()
{
    static const QRegularExpression pattern(
            QStringLiteral("^Установщик завершился, но версия (\\S+) не установлена\\."));
    return pattern;
}

} // namespace

UpdateOutcome UpdateOutcome::fromRecord(const QByteArray &record)
{
    if (record.isEmpty())
        return UpdateOutcome();
    if (record == ContinueRecord || record == StartedRecord)
        return UpdateOutcome(Succeeded, QString());
    if (!record.startsWith(ErrorPrefix))
        return UpdateOutcome(Unknown, QString());

    UpdateOutcome outcome(Failed, QString::fromUtf8(record.mid(ErrorPrefix.size())));
    const QString firstLine = outcome.m_message.section(QLatin1Char('\n'), 0, 0);
    const QString lastLine = outcome.m_message.section(QLatin1Char('\n'), -1);
    if (lastLine.startsWith(LogLinePrefix))
        outcome.m_logPath = lastLine.mid(LogLinePrefix.size());
    if (firstLine == RecoveredText) {
        outcome.m_kind = InterruptedAndRecovered;
    } else if (const QRegularExpressionMatch match = notStartedPattern().match(firstLine);
               match.hasMatch()) {
        outcome.m_kind = NewVersionDidNotStart;
        outcome.m_failedVersion = match.captured(1);
    } else if (const QRegularExpressionMatch match = notInstalledPattern().match(firstLine);
               match.hasMatch()) {
        outcome.m_failedVersion = match.captured(1);
    }
    return outcome;
}

// As takeLastFailure(): a told outcome is removed, so that it is told once; "ready" and
// "starting" belong to an update still at work and stay.
UpdateOutcome UpdaterLauncher::takeLastOutcome(const QString &handoffFile)
{
    if (handoffFile.isEmpty())
        return UpdateOutcome();
    QByteArray content;
    if (UpdaterHandoff::readRecord(handoffFile, content) == UpdaterHandoff::Read::Oversized) {
        QFile::remove(handoffFile);
        return UpdateOutcome(UpdateOutcome::Unknown,
                             tr("Не удалось прочитать результат обновления."));
    }
    const UpdateOutcome outcome = UpdateOutcome::fromRecord(content);
    if (outcome.kind() != UpdateOutcome::None && outcome.kind() != UpdateOutcome::Unknown)
        QFile::remove(handoffFile);
    return outcome;
}

} // namespace Quorvanta
