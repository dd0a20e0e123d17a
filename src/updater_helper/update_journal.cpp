/*
 * Keeps the state of an update run as one JSON record on disk. save() writes the members out, and
 * load() reads them back into locals first, so a refused record leaves the object as it was.
 * load() demands that the record's identity equal the one it is given;
 * loadForRecordedInstallation() and loadRecorded() first work that identity out from the file and
 * then call load(), which reads the file again and does the real checking.
 */
#include "update_journal.h"

#include "update_file.h"
#include "update_identity.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

const QString Format = QStringLiteral("Quorvanta-update-journal");
// save() writes this version alone, while load() takes this one and FirstVersion.
constexpr int Version = 2;
// Written by older updaters, without the installation's identity.
constexpr int FirstVersion = 1;
// A journal is a few hundred bytes, and a long command line makes it some hundred kilobytes;
// anything much larger is not one, and is not read into memory. A run whose journal would be
// larger is refused before its tool starts, as its journal is read back first.
constexpr qint64 MaximumSize = 1024 * 1024;

// These texts are stored in the file and compared on loading, so changing one makes load() refuse
// journals already on disk with the old text.
const QString ToolRunningName = QStringLiteral("tool running");
const QString RestoringName = QStringLiteral("restoring");
const QString StartingName = QStringLiteral("starting");

QString nameOf(UpdateJournal::Stage stage)
{
    switch (stage) {
    case UpdateJournal::ToolRunning:
        return ToolRunningName;
    case UpdateJournal::Restoring:
        return RestoringName;
    case UpdateJournal::Starting:
        return StartingName;
    }
    // Reached only for a value outside the enum; load() would refuse a journal with the empty
    // stage name this gives.
    return QString();
}

// The start time goes out as text because a JSON number is commonly read as a double, which holds
// whole numbers exactly only up to 2^53.
QJsonObject toJson(const UpdateJournal::Process &process)
{
    return QJsonObject{ { QStringLiteral("pid"), process.id },
                        { QStringLiteral("started"), QString::number(process.startTime) } };
}

// A missing start time fails the text conversion and refuses the process. The ID's last test
// catches fractions: for 12.5 toInteger() gives its default 0, which differs from 12.5. An ID of 0
// passes here, and load() decides where it is allowed. process is written only after the checks
// pass.
bool fromJson(const QJsonValue &value, UpdateJournal::Process &process)
{
    const QJsonObject object = value.toObject();
    const QJsonValue id = object.value(QStringLiteral("pid"));
    bool ok = false;
    const quint64 started = object.value(QStringLiteral("started")).toString().toULongLong(&ok);
    // Process IDs are whole numbers that a double holds exactly; 0 stands for no process.
    if (!ok || !id.isDouble() || id.toDouble() < 0 || id.toDouble() > 4294967295.0
        || id.toDouble() != double(id.toInteger())) {
        return false;
    }
    process.id = id.toInteger();
    process.startTime = started;
    return true;
}

QJsonObject toJson(const UpdateJournal::Command &command)
{
    return QJsonObject{
        { QStringLiteral("maintenanceTool"), command.maintenanceTool },
        { QStringLiteral("repository"), command.repository },
        { QStringLiteral("application"), command.application },
        { QStringLiteral("workingDirectory"), command.workingDirectory },
        { QStringLiteral("handoffFile"), command.handoffFile },
        { QStringLiteral("applicationArguments"),
          QJsonArray::fromStringList(command.applicationArguments) },
        { QStringLiteral("expectedVersion"), command.expectedVersion },
    };
}

// Absent in older journals; present, it must be whole.
bool fromJson(const QJsonValue &value, UpdateJournal::Command &command)
{
    if (value.isUndefined())
        return true;
    // A value of another type becomes an empty object here, so the first field looked up is
    // missing and the command is refused.
    const QJsonObject object = value.toObject();
    // Paired with names by position: both lists and the loop's bound must change together, or a
    // path lands in the wrong field.
    QString *const strings[] = { &command.maintenanceTool, &command.repository,
                                 &command.application,     &command.workingDirectory,
                                 &command.handoffFile,     &command.expectedVersion };
    const char *const names[] = { "maintenanceTool",  "repository",  "application",
                                  "workingDirectory", "handoffFile", "expectedVersion" };
    for (int i = 0; i < 6; ++i) {
        const QJsonValue field = object.value(QLatin1String(names[i]));
        if (!field.isString())
            return false;
        *strings[i] = field.toString();
    }
    const QJsonValue arguments = object.value(QStringLiteral("applicationArguments"));
    if (!arguments.isArray())
        return false;
    // The arguments are appended, so command must come in with an empty list. A bad argument
    // leaves those before it in place, which is harmless as load() drops its local command on
    // failure.
    for (const QJsonValue &argument : arguments.toArray()) {
        if (!argument.isString())
            return false;
        command.applicationArguments.append(argument.toString());
    }
    return true;
}

// Optional; present, each is a decimal string.
bool fromJson(const QJsonValue &value, UpdateIdentity::Numbers &numbers)
{
    if (value.isUndefined())
        return true;
    const QJsonObject object = value.toObject();
    // Each number has its own flag, since a missing or non-text field converts as empty text and
    // fails. A record with volume and index but no birth is therefore refused whole, while one
    // without the object keeps the zeros of Numbers.
    bool ok[3] = {};
    numbers.volume = object.value(QStringLiteral("volume")).toString().toULongLong(&ok[0]);
    numbers.index = object.value(QStringLiteral("index")).toString().toULongLong(&ok[1]);
    numbers.birth = object.value(QStringLiteral("birth")).toString().toLongLong(&ok[2]);
    return ok[0] && ok[1] && ok[2];
}

bool isOptionalString(const QJsonValue &value)
{
    return value.isUndefined() || value.isString();
}

bool isAbsolutePath(const QJsonValue &value)
{
    return value.isString() && !value.toString().isEmpty()
            && QFileInfo(value.toString()).isAbsolute();
}

} // namespace

UpdateJournal::UpdateJournal(const QString &path) : m_path(path) { }

QString UpdateJournal::fileNameFor(const QString &identity)
{
    return QStringLiteral("Quorvanta-update-") + identity + QStringLiteral(".journal");
}

// QFileInfo::exists() follows links and is false for a dangling one; the second test makes such a
// link count as present too.
bool UpdateJournal::exists() const
{
    const QFileInfo info(m_path);
    return info.exists() || info.isSymLink();
}

bool UpdateJournal::load(const QString &identity, QString &error, bool *otherInstallation)
{
    // Cleared before anything can fail, so that the caller can tell an unreadable or malformed
    // journal (false) from one whose identity does not match (true).
    if (otherInstallation)
        *otherInstallation = false;
    QByteArray data;
    if (!UpdateFile::readRecord(m_path, MaximumSize, data, error))
        return false;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        error = QStringLiteral("not JSON: ") + parseError.errorString();
        return false;
    }
    const QJsonObject object = document.object();
    const QJsonValue version = object.value(QStringLiteral("version"));
    // The version is compared as a JSON value, so the number 2 matches but the text "2" does not.
    if (object.value(QStringLiteral("format")).toString() != Format
        || (version != QJsonValue(Version) && version != QJsonValue(FirstVersion))) {
        error = QStringLiteral("not a journal of version %1 or %2").arg(FirstVersion).arg(Version);
        return false;
    }

    const QJsonValue installDir = object.value(QStringLiteral("installation"));
    const QJsonValue backupDir = object.value(QStringLiteral("backup"));
    const QString stageName = object.value(QStringLiteral("stage")).toString();
    const QJsonValue autostartKey = object.value(QStringLiteral("autostart"));
    const QJsonValue selfCopyDir = object.value(QStringLiteral("updaterCopy"));
    const QJsonValue keptDir = object.value(QStringLiteral("kept"));
    const QJsonValue lastSign = object.value(QStringLiteral("lastSignOfLife"));
    Process owner;
    Process tool;
    Command command;
    UpdateIdentity::Numbers numbers;
    // An owner with ID 0 is refused, while a tool with ID 0 is accepted as no process. owner.id is
    // tested only after fromJson() has filled it. "kept" must be an absolute path when present,
    // and "lastSignOfLife" must be text holding a positive number: a bare JSON number reads as
    // empty text, gives 0 and is refused.
    if (!fromJson(object.value(QStringLiteral("numbers")), numbers) || !isAbsolutePath(installDir) || !isAbsolutePath(backupDir)
        || (stageName != ToolRunningName && stageName != RestoringName && stageName != StartingName)
        || !fromJson(object.value(QStringLiteral("owner")), owner)
        || !fromJson(object.value(QStringLiteral("tool")), tool) || owner.id == 0
        || !fromJson(object.value(QStringLiteral("command")), command)
        || !isOptionalString(autostartKey) || !isOptionalString(selfCopyDir)
        || !(keptDir.isUndefined() || isAbsolutePath(keptDir))
        || !(lastSign.isUndefined() || lastSign.toString().toLongLong() > 0)) {
        error = QStringLiteral("incomplete or malformed");
        return false;
    }
    QString recorded;
    if (version == QJsonValue(Version)) {
        recorded = object.value(QStringLiteral("identity")).toString();
        static const QRegularExpression keyPattern(QStringLiteral("^[0-9a-f]{64}$"));
        if (!keyPattern.match(recorded).hasMatch()) {
            error = QStringLiteral("incomplete or malformed");
            return false;
        }
    } else {
        // Version 1 stored no identity, so it is taken from the directory now at the recorded
        // path. When that cannot be looked at, the key is empty and the journal is reported below
        // as another installation's.
        QString identityError;
        recorded = UpdateIdentity::key(installDir.toString(), identityError);
    }
    if (recorded.isEmpty() || recorded != identity) {
        if (otherInstallation)
            *otherInstallation = true;
        error = QStringLiteral("it names another installation, ") + installDir.toString();
        return false;
    }
    m_installDir = installDir.toString();
    m_identity = recorded;
    m_numbers = numbers;
    m_backupDir = backupDir.toString();
    // The name was checked against all three stages above, so what is left here can only be
    // StartingName.
    m_stage = stageName == ToolRunningName ? ToolRunning
            : stageName == RestoringName   ? Restoring
                                           : Starting;
    m_owner = owner;
    m_tool = tool;
    m_command = command;
    m_autostartKey = autostartKey.toString();
    m_selfCopyDir = selfCopyDir.toString();
    m_keptDir = keptDir.toString();
    m_lastSignOfLife = lastSign.toString().toLongLong();
    return true;
}

// Asks for the identity of the directory now at the recorded path. A version 2 journal therefore
// loads only while that directory is still the one it was written for; if another has taken its
// place, load() finds the keys unequal and fails.
bool UpdateJournal::loadForRecordedInstallation(QString &error)
{
    QByteArray data;
    if (!UpdateFile::readRecord(m_path, MaximumSize, data, error))
        return false;
    // Parse errors are not looked at: broken JSON gives an empty object and so an empty path,
    // which fails below.
    const QString installDir =
            QJsonDocument::fromJson(data).object().value(QStringLiteral("installation")).toString();
    QString identityError;
    const QString identity =
            installDir.isEmpty() ? QString() : UpdateIdentity::key(installDir, identityError);
    if (identity.isEmpty()) {
        error = QStringLiteral("the installation it names cannot be found: ") + installDir;
        return false;
    }
    return load(identity, error);
}

// Takes a version 2 journal at its own word: the identity comes from the file, so load()'s
// comparison holds by itself and the directory need not exist any more. A version 1 journal still
// needs its directory to compute the key.
bool UpdateJournal::loadRecorded(QString &error)
{
    QByteArray data;
    if (!UpdateFile::readRecord(m_path, MaximumSize, data, error))
        return false;
    const QJsonObject object = QJsonDocument::fromJson(data).object();
    QString identity = object.value(QStringLiteral("identity")).toString();
    if (object.value(QStringLiteral("version")) == QJsonValue(FirstVersion)) {
        QString identityError;
        identity = UpdateIdentity::key(object.value(QStringLiteral("installation")).toString(),
                                       identityError);
    }
    if (identity.isEmpty()) {
        error = QStringLiteral("incomplete or malformed");
        return false;
    }
    return load(identity, error);
}

// A journal loaded as version 1 is saved as version 2, with the identity that load() computed.
bool UpdateJournal::save(QString &error) const
{
    QJsonObject object{
        { QStringLiteral("format"), Format },
        { QStringLiteral("version"), Version },
        { QStringLiteral("installation"), m_installDir },
        { QStringLiteral("identity"), m_identity },
        { QStringLiteral("backup"), m_backupDir },
        { QStringLiteral("stage"), nameOf(m_stage) },
        { QStringLiteral("owner"), toJson(m_owner) },
        { QStringLiteral("tool"), toJson(m_tool) },
        { QStringLiteral("command"), toJson(m_command) },
        { QStringLiteral("numbers"),
          QJsonObject{ { QStringLiteral("volume"), QString::number(m_numbers.volume) },
                       { QStringLiteral("index"), QString::number(m_numbers.index) },
                       { QStringLiteral("birth"), QString::number(m_numbers.birth) } } },
    };
    // Optional fields are left out when unset; for "kept" and "lastSignOfLife" this is required,
    // as load() refuses an empty path or a 0 there.
    if (!m_autostartKey.isEmpty())
        object.insert(QStringLiteral("autostart"), m_autostartKey);
    if (!m_selfCopyDir.isEmpty())
        object.insert(QStringLiteral("updaterCopy"), m_selfCopyDir);
    if (!m_keptDir.isEmpty())
        object.insert(QStringLiteral("kept"), m_keptDir);
    if (m_lastSignOfLife > 0)
        object.insert(QStringLiteral("lastSignOfLife"), QString::number(m_lastSignOfLife));
    return UpdateFile::writeRecord(m_path, QJsonDocument(object).toJson(), error);
}

// Only the file goes; the members keep their values, so a later save() would write the journal
// again.
bool UpdateJournal::remove()
{
    return UpdateFile::removeRecord(m_path);
}
