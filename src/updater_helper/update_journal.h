#ifndef UPDATE_JOURNAL_H
#define UPDATE_JOURNAL_H

#include "update_identity.h"

#include <QString>
#include <QStringList>

// The record of an update in progress, beside the installation's lock: which installation, which
// complete backup of it, how far the run got, and which processes (the updater and the maintenance
// tool) were at work. It exists from the moment the backup is complete until the installation is
// updated or restored, so that the next updater can tell that a run died half way and put the
// installation back.
//
// On disk it is a small JSON object, replaced whole as a record of the updater's private
// directory (UpdateFile::writeRecord) and readable by its owner alone. It names the installation
// by path and by identity (UpdateIdentity::key), and is acted on only for the installation with
// that identity. Start times are decimal strings, since a FILETIME does not fit a JSON number
// exactly. A journal of version 1, which older updaters left, has no identity: the identity of
// the directory it names stands in. The command line, the login entry and the updater's copy are
// optional: older journals lack them, and so are the numbers behind the identity with the
// installation's birth time.
class UpdateJournal
{
public:
    // Starting: the new version is in place and its client started, the proof of its start not
    // yet seen; an older updater, which knows no such stage, refuses the journal as malformed.
    enum Stage { ToolRunning, Restoring, Starting };

    // One process: its ID and its start time (UpdateProcesses::startTime); 0 for none.
    struct Process
    {
        qint64 id = 0;
        quint64 startTime = 0;
    };

    // The run's command line, as the client gave it, so that a recovery started at login (which
    // has nothing but the journal) can report to the client and start it again.
    struct Command
    {
        QString maintenanceTool;
        QString repository;
        QString application;
        QString workingDirectory;
        QString handoffFile;
        QStringList applicationArguments;
        QString expectedVersion;
    };

    explicit UpdateJournal(const QString &path = QString());

    // The journal's name in the state directory for the installation with this identity key,
    // beside UpdateInstallLock::fileNameFor(identity).
    static QString fileNameFor(const QString &identity);

    QString path() const { return m_path; }
    bool exists() const;

    // False, with error saying why, when the file cannot be read, is not this user's alone, is
    // not a complete journal of a known version, or belongs to another installation than the one
    // whose identity is identity; the members are untouched then.
    // otherInstallation, when given, tells a journal that is whole but of another installation.
    bool load(const QString &identity, QString &error, bool *otherInstallation = nullptr);
    // The same for the installation that the journal itself names, as it is found now: for a
    // recovery that knows nothing but the journal.
    bool loadForRecordedInstallation(QString &error);
    // Any whole journal, of whichever installation it names: for the caller that compares the
    // recorded numbers itself.
    bool loadRecorded(QString &error);
    bool save(QString &error) const;
    bool remove();

    QString installDir() const { return m_installDir; }
    void setInstallDir(const QString &dir) { m_installDir = dir; }
    QString identity() const { return m_identity; }
    void setIdentity(const QString &identity) { m_identity = identity; }
    // The numbers behind the identity, with the birth time; all 0 in journals of older updaters.
    UpdateIdentity::Numbers numbers() const { return m_numbers; }
    void setNumbers(const UpdateIdentity::Numbers &numbers) { m_numbers = numbers; }
    QString backupDir() const { return m_backupDir; }
    void setBackupDir(const QString &dir) { m_backupDir = dir; }
    Stage stage() const { return m_stage; }
    void setStage(Stage stage) { m_stage = stage; }
    Process owner() const { return m_owner; }
    void setOwner(const Process &owner) { m_owner = owner; }
    Process tool() const { return m_tool; }
    void setTool(const Process &tool) { m_tool = tool; }
    // Empty in a journal of an older updater.
    Command command() const { return m_command; }
    void setCommand(const Command &command) { m_command = command; }
    // The login entry (UpdateAutostart's key) and the directory of the updater's copy that it
    // runs; empty when the run registered none.
    QString autostartKey() const { return m_autostartKey; }
    void setAutostartKey(const QString &key) { m_autostartKey = key; }
    QString selfCopyDir() const { return m_selfCopyDir; }
    void setSelfCopyDir(const QString &dir) { m_selfCopyDir = dir; }
    // Recorded by a recovery as it begins its restore, for the one that follows a kill: the
    // interrupted run's last sign of life (msecs since the epoch; the journal's own time changes
    // with this record) and the folder that keeps what changed after it; 0 and empty before.
    qint64 lastSignOfLife() const { return m_lastSignOfLife; }
    void setLastSignOfLife(qint64 msecs) { m_lastSignOfLife = msecs; }
    QString keptDir() const { return m_keptDir; }
    void setKeptDir(const QString &dir) { m_keptDir = dir; }

private:
    QString m_path;
    QString m_installDir;
    QString m_identity;
    UpdateIdentity::Numbers m_numbers;
    QString m_backupDir;
    Stage m_stage = ToolRunning;
    Process m_owner;
    Process m_tool;
    Command m_command;
    QString m_autostartKey;
    QString m_selfCopyDir;
    qint64 m_lastSignOfLife = 0;
    QString m_keptDir;
};

#endif // UPDATE_JOURNAL_H
