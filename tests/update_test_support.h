#ifndef UPDATE_TEST_SUPPORT_H
#define UPDATE_TEST_SUPPORT_H

// Shared pieces of the in-process workflow suites: a sample installation, scenarios for the
// maintenance tool stand-in, a stand-in for the client's side of the handoff, and a user who
// dismisses message boxes.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMessageBox>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace TestSupport {

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

inline QByteArray componentsXml(const QString &version)
{
    return QStringLiteral(
                   "<?xml version=\"1.0\"?>\n<Packages>\n"
                   " <ApplicationName>Quorvanta</ApplicationName>\n"
                   " <ApplicationVersion>%1</ApplicationVersion>\n"
                   " <Package>\n  <Name>com.trelvinox.murmurnet.runtime</Name>\n"
                   "  <Title>Runtime</Title>\n  <Version>3.0.0</Version>\n"
                   "  <InstallDate>2026-01-02</InstallDate>\n </Package>\n"
                   " <Package>\n  <Name>com.trelvinox.murmurnet</Name>\n"
                   "  <Title>Quorvanta</Title>\n  <Version>%1</Version>\n"
                   "  <InstallDate>2026-01-02</InstallDate>\n  <Size>1024</Size>\n </Package>\n"
                   "</Packages>\n")
            .arg(version)
            .toUtf8();
}

// A client installation at version 1.0.0 beside the client executable: a big file, a Cyrillic
// name in a directory the update removes, the package record and a download cache that the backup
// leaves out.
inline bool writeSampleInstallation(const QString &root)
{
    return writeFile(root + QStringLiteral("/lib/core.dat"), QByteArray(100000, 'c'))
            && writeFile(root + QStringLiteral("/translations/русский.qm"), "перевод")
            && writeFile(root + QStringLiteral("/components.xml"), componentsXml("1.0.0"))
            && writeFile(root + QStringLiteral("/Downloads/cached.7z"), "cache");
}

// The files that the slow disk (tests/fixtures/slow_disk.cpp, in LD_PRELOAD) delays, below root:
// 48 slow-*.bin of 512 KiB in four directories, a backup of 6 s on any machine, one file after
// another.
inline bool writeSlowFiles(const QString &root)
{
    const QByteArray block(512 << 10, 'b');
    for (int i = 0; i < 48; ++i) {
        if (!writeFile(root + QStringLiteral("/data/%1/slow-%2.bin").arg(i % 4).arg(i), block))
            return false;
    }
    return true;
}

// The maintenance tool stand-in's scenario for the sample installation: it prints on both
// channels, changes, removes and adds files, installs version 1.1.0, takes extraSteps and exits
// with exitCode.
inline QByteArray sampleUpdateScenario(int exitCode, int sleepMs,
                                       const QJsonArray &extraSteps = QJsonArray())
{
    QJsonArray steps{
        QJsonObject{ { "out", "Fetching meta information from remote repositories...\n" } },
        QJsonObject{ { "sleep", sleepMs } },
        QJsonObject{ { "write", "lib/core.dat" }, { "content", "updated core" } },
        QJsonObject{ { "delete", "translations" } },
        QJsonObject{ { "write", "lib/new.dat" }, { "content", "new" } },
        QJsonObject{ { "err", "Installing component com.trelvinox.murmurnet\n" } },
        QJsonObject{ { "version", "1.1.0" } },
        QJsonObject{ { "out", "Components updated successfully.\n" } },
    };
    for (const QJsonValue &step : extraSteps)
        steps.append(step);
    const QJsonObject run{ { "steps", steps }, { "exit", exitCode } };
    return QJsonDocument(QJsonObject{ { "runs", QJsonArray{ run } } }).toJson();
}

struct FileState
{
    QByteArray content;
    QFileDevice::Permissions permissions;
    bool operator==(const FileState &other) const
    {
        return content == other.content && permissions == other.permissions;
    }
};

// Every file below dir by relative path, with its bytes and permission bits.
inline QMap<QString, FileState> snapshot(const QString &dir)
{
    QMap<QString, FileState> files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(dir).relativeFilePath(path),
                     { readFile(path), QFileInfo(path).permissions() });
    }
    return files;
}

// Names what differs between two snapshots, for a failure message.
inline QString differences(const QMap<QString, FileState> &expected,
                           const QMap<QString, FileState> &actual)
{
    QStringList lines;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!actual.contains(it.key()))
            lines << "missing: " + it.key();
        else if (!(actual.value(it.key()) == it.value()))
            lines << "differs: " + it.key();
    }
    for (auto it = actual.cbegin(); it != actual.cend(); ++it) {
        if (!expected.contains(it.key()))
            lines << "unexpected: " + it.key();
    }
    return lines.join(QLatin1Char('\n'));
}

inline QList<QJsonObject> readRecords(const QString &path)
{
    QList<QJsonObject> records;
    const QList<QByteArray> lines = readFile(path).split('\n');
    for (const QByteArray &line : lines) {
        if (!line.trimmed().isEmpty() && line != "<unreadable>")
            records << QJsonDocument::fromJson(line).object();
    }
    return records;
}

inline QStringList toStringList(const QJsonValue &value)
{
    QStringList list;
    for (const QJsonValue &item : value.toArray())
        list << item.toString();
    return list;
}

// What is wrong with the updater's --help text, empty when nothing is: the description, then the
// help and version options and the seven options in their order with value names and descriptions.
inline QString helpTextFault(const QString &help)
{
    if (!help.contains(QLatin1String("Quorvanta automatic update helper")))
        return "no description in:\n" + help;
    const QStringList expected = {
        R"(-h, --help\s+Displays help)",
        R"(-v, --version\s+Displays version information\.)",
        R"(--maintenance-tool <path>\s+Path to maintenancetool\.exe\.)",
        R"(--repository <url>\s+Qt IFW update repository URL\.)",
        R"(--application <path>\s+Path to Quorvanta\.exe\.)",
        R"(--working-directory <path>\s+Application working directory\.)",
        R"(--handoff-file <path>\s+Private startup handshake file\.)",
        R"(--application-argument <argument>\s+Argument preserved when restarting the\s+client \(repeatable\)\.)",
        R"(--expected-version <version>\s+Expected installed package version\.)",
    };
    qsizetype position = 0;
    for (const QString &line : expected) {
        const QRegularExpressionMatch match = QRegularExpression(line).match(help, position);
        if (!match.hasMatch())
            return line + " not found in order in:\n" + help;
        position = match.capturedEnd();
    }
    return QString();
}

// A process that is not our child (Linux): gone once it has no entry or is a zombie nobody reaped.
inline bool processGone(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat == "<unreadable>")
        return true;
    const qsizetype end = stat.lastIndexOf(')');
    return end < 0 || stat.mid(end + 2, 1) == "Z";
}

// The processes (Linux) whose executable, as /proc names it, matches.
inline QList<qint64> processesWhere(const std::function<bool(const QString &executable)> &matches)
{
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || processGone(pid))
            continue;
        if (matches(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget()))
            found.append(pid);
    }
    return found;
}

// The processes (Linux) that run the program at path. A client that was started is among them
// from its start until it has written its start record, so a check of both after the moment a
// start would have happened cannot miss one.
inline QList<qint64> processesRunning(const QString &path)
{
    const QString wanted = QFileInfo(path).canonicalFilePath();
    return processesWhere([&](const QString &executable) { return executable == wanted; });
}

// Ends a process that a test left running. Process IDs come round again within seconds while
// suites run side by side, so the process must still carry the test's marker in its environment
// ("NAME=value", with a path of the test's own directory): another suite's program (its X server,
// say) that has taken the ID meanwhile is left alone.
inline void killLeftover(qint64 pid, const QByteArray &marker)
{
    if (pid <= 0 || processGone(pid))
        return;
    const QByteArray environment = readFile(QStringLiteral("/proc/%1/environ").arg(pid));
    if (environment.split('\0').contains(marker))
        ::kill(pid_t(pid), SIGKILL);
}

// A name no other process on the machine runs under, so parallel suites never see each other.
inline QString uniqueClientName()
{
    return QStringLiteral("Quorvanta-%1").arg(QRandomGenerator::global()->generate(), 8, 16,
                                               QLatin1Char('0'));
}

// Plays the user in front of the screen: presses OK on every message box, after an optional pause.
class BoxDismisser : public QObject
{
public:
    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon;
    };

    explicit BoxDismisser(int holdMs = 0) : m_holdMs(holdMs)
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { check(); });
        m_timer.start();
    }

    QList<Box> boxes;
    qint64 lastDismissedAt = -1; // QDateTime::currentMSecsSinceEpoch at the last press

private:
    void check()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || m_seen.contains(box))
            return;
        if (m_pending != box) {
            m_pending = box;
            m_shownAt = QDateTime::currentMSecsSinceEpoch();
        }
        if (QDateTime::currentMSecsSinceEpoch() - m_shownAt < m_holdMs)
            return;
        m_seen << box;
        boxes << Box{ box->windowTitle(), box->text(), box->icon() };
        lastDismissedAt = QDateTime::currentMSecsSinceEpoch();
        box->button(QMessageBox::Ok)->click();
    }

    QTimer m_timer;
    int m_holdMs;
    QList<QMessageBox *> m_seen;
    QMessageBox *m_pending = nullptr;
    qint64 m_shownAt = 0;
};

// The client's side of the handoff: answers "ready" with "continue", after an optional delay.
class ClientStandIn : public QObject
{
public:
    explicit ClientStandIn(const QString &handoffFile, QByteArray answer = "continue",
                           int delayMs = 0)
        : m_handoffFile(handoffFile), m_answer(std::move(answer)), m_delayMs(delayMs)
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { check(); });
        m_timer.start();
    }

    qint64 answeredAt = -1; // QDateTime::currentMSecsSinceEpoch when the answer was written

private:
    void check()
    {
        if (readFile(m_handoffFile) != "ready")
            return;
        if (m_readyAt < 0)
            m_readyAt = QDateTime::currentMSecsSinceEpoch();
        if (QDateTime::currentMSecsSinceEpoch() - m_readyAt < m_delayMs)
            return;
        QSaveFile file(m_handoffFile);
        if (file.open(QIODevice::WriteOnly) && file.write(m_answer) == m_answer.size()
            && file.commit()) {
            answeredAt = QDateTime::currentMSecsSinceEpoch();
            m_timer.stop();
        }
    }

    QTimer m_timer;
    QString m_handoffFile;
    QByteArray m_answer;
    int m_delayMs;
    qint64 m_readyAt = -1;
};

// A directory only this user may enter, as Qt wants for XDG_RUNTIME_DIR.
inline bool makePrivateDir(const QString &path)
{
    return QDir().mkpath(path)
            && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                             | QFileDevice::ExeOwner);
}

// The updater's private state directory (lock, journal, backups, log) under the base that a
// sandbox gives XDG_STATE_HOME.
inline QString stateDirIn(const QString &stateHome)
{
    return QDir(stateHome).filePath(QStringLiteral("quorvanta-updater"));
}

// The installation's own log in a state directory: "Quorvanta-update-<key>.log", the key being
// 64 hexadecimal digits, unlike a run's private "Quorvanta-update-XXXXXX.log". Empty when there is
// not exactly one.
inline QString installationLogIn(const QString &stateDir)
{
    static const QRegularExpression pattern(QStringLiteral("^Quorvanta-update-[0-9a-f]{64}\\.log$"));
    QStringList logs;
    for (const QString &name : QDir(stateDir).entryList({ QStringLiteral("Quorvanta-update-*.log") },
                                                        QDir::Files | QDir::Hidden)) {
        if (pattern.match(name).hasMatch())
            logs.append(QDir(stateDir).filePath(name));
    }
    return logs.size() == 1 ? logs.first() : QString();
}

// Gives the suite a sandbox in dir: the temporary directory (the tool's cache), the state
// directory's base (log, lock, journal, backup), the stand-ins' record and scenario files, which
// the updater's child processes inherit, and a client that confirms its start in dir's "handoff".
inline bool useSandbox(const QTemporaryDir &dir)
{
    if (!dir.isValid() || !QDir().mkpath(dir.filePath(QStringLiteral("tmp"))))
        return false;
    qputenv("TMPDIR", QFile::encodeName(dir.filePath(QStringLiteral("tmp"))));
    qputenv("XDG_STATE_HOME", QFile::encodeName(dir.filePath(QStringLiteral("state"))));
    qputenv("QUORVANTA_FAKE_TOOL_RECORD", QFile::encodeName(dir.filePath(QStringLiteral("tool-runs"))));
    qputenv("QUORVANTA_FAKE_TOOL_SCENARIO",
            QFile::encodeName(dir.filePath(QStringLiteral("scenario.json"))));
    qputenv("QUORVANTA_FAKE_CLIENT_RECORD",
            QFile::encodeName(dir.filePath(QStringLiteral("client-starts"))));
    qunsetenv("QUORVANTA_FAKE_CLIENT_STAY_MS");
    qunsetenv("QUORVANTA_FAKE_CLIENT_UPDATER");
    // The client that an update starts proves its start, as a real one does once its window is up.
    qputenv("QUORVANTA_FAKE_CLIENT_START", "confirm");
    qputenv("QUORVANTA_FAKE_CLIENT_START_HANDOFF", QFile::encodeName(dir.filePath(QStringLiteral("handoff"))));
    return true;
}

// What the log says of the new version's client that started as process pid and exited with 0
// at once, before it could prove its start.
inline QByteArray exitedClientLog(qint64 pid)
{
    return "Client started (PID " + QByteArray::number(pid)
            + "); waiting for the proof that it starts.\n"
              "Client exited with code 0 before it confirmed its start.\n";
}

// The log ends with line, or with line and then the one line of the client's restart (its start,
// or why there was none), which comes after the failure message.
inline bool endsWithBeforeRestart(const QByteArray &log, const QByteArray &line)
{
    if (log.endsWith(line))
        return true;
    const qsizetype at = log.lastIndexOf(line);
    static const QRegularExpression restart(QStringLiteral(
            "^Client (started \\(PID [0-9]+\\)|.* not started: .*|not started again: .*)\\.\r?\n$"));
    return at >= 0 && restart.match(QString::fromUtf8(log.mid(at + line.size()))).hasMatch();
}

// The failure message was shown and dismissed; the failure exit has run to its end by then,
// since the box returns to it before the waiting loop sees the box gone.
inline bool failureShown(const BoxDismisser &user)
{
    return !user.boxes.isEmpty() && !QApplication::activeModalWidget();
}

// The log with the time of each flush of the installation, which differs from run to run, as "N".
inline QByteArray withFlushTimesAsN(QByteArray log)
{
    static const QByteArray head = "Installation flushed to disk in ";
    for (qsizetype at = log.indexOf(head); at >= 0; at = log.indexOf(head, at + 1)) {
        const qsizetype digits = at + head.size();
        qsizetype end = digits;
        while (end < log.size() && log.at(end) >= '0' && log.at(end) <= '9')
            ++end;
        log.replace(digits, end - digits, "N");
    }
    return log;
}
inline const QByteArray FlushedLine = "Installation flushed to disk in N ms.\n";

// Every entry below dir: its type and mode bits, then its bytes' hash or its link's target.
inline QMap<QString, QByteArray> tree(const QString &dir)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat status;
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
            entries.insert(QDir(dir).relativeFilePath(path), "<vanished>");
            continue;
        }
        QByteArray entry = QByteArray::number(status.st_mode, 8) + ' ';
        if (S_ISLNK(status.st_mode)) {
            QByteArray target(4096, '\0');
            const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target.data(), target.size());
            entry += target.left(qMax<ssize_t>(length, 0));
        } else if (S_ISREG(status.st_mode)) {
            entry += QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex();
        }
        entries.insert(QDir(dir).relativeFilePath(path), entry);
    }
    return entries;
}

} // namespace TestSupport

#endif // UPDATE_TEST_SUPPORT_H
