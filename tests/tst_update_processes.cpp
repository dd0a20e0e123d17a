// The process query: real processes of a stand-in started under chosen names (letter case,
// directories, prefixes, zombies, exits, replaced binaries, other users), and the Tool Help walk
// replayed against a scripted stand-in of its calls.
#include "update_processes.h"
#include "update_processes_walk.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// setpriv options that run a program under user and group ID 65534 without supplementary groups.
// They serve both as separate arguments and, joined with blanks, as part of the shell command in
// procUnreadable, so an option added here must hold no blanks or shell characters.
const QStringList AsNobody = { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                               QStringLiteral("--clear-groups") };

// A stand-in process that is killed and reaped when the test leaves, whatever happened.
struct StandIn
{
    // Made together with the struct, so the destructor can use it without a null check.
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    // Non-empty output lines that came before "ready"; zombie() reads the child's ID from here.
    QStringList lines;

    ~StandIn()
    {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    // The ID in the decimal form that the query reports. QProcess gives 0 once the process has
    // ended, so take the ID while it still runs.
    QString id() const { return QString::number(process->processId()); }
};

// Starts program and waits for the stand-in's "ready"; the lines before it stay in lines.
std::unique_ptr<StandIn> start(const QString &program, const QStringList &arguments, QString &error)
{
    auto standIn = std::make_unique<StandIn>();
    // Standard error goes straight to the test's own, so the text searched for "ready" holds
    // standard output alone.
    standIn->process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    standIn->process->start(program, arguments);
    QElapsedTimer timer;
    timer.start();
    QByteArray output;
    // The loop ends after ten seconds in total, or earlier when a single wait of one second brings
    // no output, as it does when the program cannot be started.
    while (timer.elapsed() < 10000 && standIn->process->waitForReadyRead(1000)) {
        // Output is collected over the rounds because a read may stop in the middle of a line.
        output += standIn->process->readAll();
        if (output.contains("ready\n")) {
            standIn->lines = QString::fromUtf8(output).split(QLatin1Char('\n'));
            // Splitting "4711\nready\n" gives "4711", "ready" and an empty piece. With the empty
            // pieces gone, "ready" is the last element and is dropped, which leaves "4711". This
            // relies on "ready" being the last line printed so far.
            standIn->lines.removeAll(QString());
            standIn->lines.removeLast();
            return standIn;
        }
    }
    error = QStringLiteral("%1 %2 did not get ready: %3")
                .arg(program, arguments.join(QLatin1Char(' ')), standIn->process->errorString());
    return nullptr;
}

// Creates missing directories first. QFile::copy does not overwrite, so the path must be free:
// names() checks for an existing file, and deletedOrReplacedBinary() removes the old one before it
// copies again.
bool copyStandIn(const QString &path, QString &error)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !QFile::copy(QStringLiteral(PROCESS_STAND_IN), path)) {
        error = QStringLiteral("cannot copy the stand-in to ") + path;
        return false;
    }
    return true;
}

// Returns the raw target of the link, including the " (deleted)" that the kernel appends, or an
// empty array when the link cannot be read. readlink writes no terminating NUL, so the returned
// length has to cut the buffer.
QByteArray readExeLink(const QString &id)
{
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t length = ::readlink(("/proc/" + id.toLatin1() + "/exe").constData(), target.data(),
                                      target.size());
    return length < 0 ? QByteArray() : target.left(length);
}

// Returns the state letter from /proc/PID/stat, or an empty string when the file cannot be opened.
QString processState(const QString &id)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(id));
    if (!stat.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray data = stat.readAll();
    // The name stands in parentheses and may itself contain ") S (", so the search runs from the
    // end. In "12 () S (qvt0123456) Z 1" the last ')' is the one before " Z"; two characters
    // further on is the state "Z", whereas the first ')' would have led to "S".
    return QString::fromLatin1(data.mid(data.lastIndexOf(')') + 2, 1));
}

// Orders by number, since as text "100" would come before "99". Sorting both sides of a comparison
// makes a test independent of the order in which the query lists its matches.
QStringList sorted(QStringList ids)
{
    std::sort(ids.begin(), ids.end(), [](const QString &a, const QString &b) {
        return a.toULongLong() < b.toULongLong();
    });
    return ids;
}

// Every ID a plain decimal number, none twice.
bool wellFormed(const RunningProcesses &result, QString &error)
{
    // Refuses an empty string, a sign, a leading zero and the ID 0.
    static const QRegularExpression decimal(QStringLiteral("^[1-9][0-9]*$"));
    for (const QString &id : result.processIds) {
        if (!decimal.match(id).hasMatch() || result.processIds.count(id) != 1) {
            error = QStringLiteral("bad or repeated ID in ") + result.processIds.join(QLatin1Char(','));
            return false;
        }
    }
    return true;
}

// The query run by the query program, as the unprivileged user and/or under a command in front.
bool queryElsewhere(const QString &program, const QStringList &prefix, const QString &name,
                    RunningProcesses &result, QString &error)
{
    QProcess query;
    // The words of prefix come between program and the query program. With setpriv they are its
    // options; with unshare they end in a shell script, which receives the query program as $0 and
    // the name as $1.
    query.start(program, prefix + QStringList{ QStringLiteral(PROCESS_QUERY), name });
    // A program that cannot be started also ends up here, because the wait then returns false.
    // Errors of the query itself do not: they arrive in the output with exit code 0.
    if (!query.waitForFinished(20000) || query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0) {
        error = QStringLiteral("the query program failed: %1 %2").arg(query.errorString(),
                                                                      QString::fromLocal8Bit(query.readAllStandardError()));
        return false;
    }
    QStringList lines = QString::fromLatin1(query.readAllStandardOutput()).split(QLatin1Char('\n'));
    lines.removeAll(QString());
    // The first line is the system error and the remaining ones are IDs: "0\n4711\n" becomes error
    // 0 and the list "4711". Empty output leaves ok false, and so does a first line that is not a
    // number, as toUInt overwrites ok.
    bool ok = !lines.isEmpty();
    result.systemError = ok ? lines.takeFirst().toUInt(&ok) : 0;
    result.processIds = lines;
    if (!ok)
        error = QStringLiteral("unreadable query output");
    return ok;
}

// The four Tool Help calls as a script: the listed entries, then a FALSE with endCode.
struct ScriptedEntry
{
    // The order and width of the fields decide the layout checked below, so fields no test reads
    // have to stay as well.
    quint32 dwSize;
    quint32 cntUsage;
    quint32 th32ProcessID;
    quintptr th32DefaultHeapID;
    quint32 th32ModuleID;
    quint32 cntThreads;
    quint32 th32ParentProcessID;
    qint32 pcPriClassBase;
    quint32 dwFlags;
    char16_t szExeFile[260];
};
// With 8-byte pointers, three 4-byte fields and 4 bytes of padding put the heap ID at offset 16.
// The five fields after it end at 44, the 520 bytes of the name end at 564, and alignment to 8
// rounds the size up to 568.
static_assert(sizeof(void *) != 8 || sizeof(ScriptedEntry) == 568, "laid out as PROCESSENTRY32W");

// Replaces the system calls for UpdateProcesses::walkSnapshot. The first group of members is the
// script that a test fills in; the second records what the walk did, and toolHelpWalk() checks it
// afterwards.
struct ScriptedToolHelp
{
    using Handle = qintptr;
    using Entry = ScriptedEntry;
    static constexpr Handle Invalid = -1;
    // An arbitrary value that differs from Invalid. deliver() refuses any other handle, and the
    // test checks that this one is closed.
    static constexpr Handle Snapshot = 0x5eed;

    // Anything but 0 makes createSnapshot fail with this code.
    quint32 snapshotError = 0;
    // Runs parallel to names: deliver() uses one index for both, so names must be at least as
    // long.
    QList<quint32> ids;
    QStringList names;
    // The code set by the call that finds no further entry. The rows expect 18 to count as a
    // normal end, reported as error 0, and other codes to be passed on.
    quint32 endCode = 0;

    QStringList calls;
    QList<Handle> closed;
    QList<quint32> sizesSeen;
    QList<const Entry *> entriesSeen;
    bool zeroedAtFirst = false;
    // Number of entries handed out so far, and thus the index of the next one.
    int delivered = 0;
    // Calls that succeed leave this alone, so a walk that took the error without a failed call
    // would report a value no row expects.
    quint32 error = 0xdeadbeef;

    Handle createSnapshot()
    {
        calls << QStringLiteral("create");
        if (snapshotError != 0) {
            error = snapshotError;
            return Invalid;
        }
        return Snapshot;
    }
    bool isValid(Handle snapshot) { return snapshot != Invalid; }
    bool first(Handle snapshot, Entry *entry)
    {
        calls << QStringLiteral("first");
        Entry zeroed;
        // Cleared with memset so that the padding bytes are zero too, because memcmp below
        // compares the whole record.
        std::memset(&zeroed, 0, sizeof zeroed);
        // The size is the one field the walk has to fill in beforehand, so it is taken over before
        // comparing. Any other byte that is not zero makes the check fail.
        zeroed.dwSize = entry->dwSize;
        zeroedAtFirst = std::memcmp(&zeroed, entry, sizeof zeroed) == 0;
        return deliver(snapshot, entry);
    }
    bool next(Handle snapshot, Entry *entry)
    {
        calls << QStringLiteral("next");
        return deliver(snapshot, entry);
    }
    quint32 lastError()
    {
        calls << QStringLiteral("lastError");
        return error;
    }
    void close(Handle snapshot)
    {
        calls << QStringLiteral("close");
        closed << snapshot;
    }

    bool deliver(Handle snapshot, Entry *entry)
    {
        // Recorded before the end is detected, so the call that returns false counts too: n
        // entries give n + 1 records.
        sizesSeen << entry->dwSize;
        entriesSeen << entry;
        // With no IDs in the script this already holds at the first call, which is how the rows
        // make first() fail.
        if (snapshot != Snapshot || delivered == ids.size()) {
            error = snapshot == Snapshot ? endCode : 6; // ERROR_INVALID_HANDLE
            return false;
        }
        entry->th32ProcessID = ids.at(delivered);
        const QString &name = names.at(delivered++);
        // The walk passes the same record each time, so the previous name has to go. In the row
        // "whole name, case ignored", "Client.ex" follows "Client.exe " and would otherwise still
        // read "Client.exe ". The zeros also terminate every name shorter than the array.
        std::memset(entry->szExeFile, 0, sizeof entry->szExeFile);
        // A name of the full 260 characters leaves no room for the terminating NUL.
        std::memcpy(entry->szExeFile, name.utf16(),
                    qMin(sizeof entry->szExeFile, size_t(name.size()) * sizeof(char16_t)));
        // Whatever follows the array is no part of the name.
        char *const tail = reinterpret_cast<char *>(entry->szExeFile + std::size(entry->szExeFile));
        // In the 568-byte layout these are the 4 bytes of padding from 564 on. A walk that looked
        // for a NUL beyond the 260 characters would pick up the 'x' bytes, and the row with the
        // longest name would not match.
        std::memset(tail, 'x', reinterpret_cast<char *>(entry + 1) - tail);
        return true;
    }
};

} // namespace

class TestUpdateProcesses : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the test functions, so the token exists for all of them. A
    // slot ending in _data supplies the rows for the function of the same name without that
    // ending.
    void initTestCase();
    void names_data();
    void names();
    void deletedOrReplacedBinary_data();
    void deletedOrReplacedBinary();
    void zombie_data();
    void zombie();
    void processExits_data();
    void processExits();
    void processesVanishDuringWalk();
    void otherUsers_data();
    void otherUsers();
    void kernelThreadsNeverMatch_data();
    void kernelThreadsNeverMatch();
    void procUnreadable();
    void toolHelpWalk_data();
    void toolHelpWalk();

private:
    // Part of every name the tests start, so that nothing else on the machine matches.
    QString m_token;
};

void TestUpdateProcesses::initTestCase()
{
    // Eight hex digits with leading zeros make the token 11 characters long every time. The zombie
    // test depends on this length for the place where the kernel cuts the name.
    m_token = QStringLiteral("qvt%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
}

void TestUpdateProcesses::names_data()
{
    QTest::addColumn<QStringList>("started");
    QTest::addColumn<QString>("asked");
    // Indexes into started, because the process IDs are known only once the processes run.
    QTest::addColumn<QList<int>>("expected");

    const QString client = QStringLiteral("%1-Client.exe");
    QTest::newRow("no such process") << QStringList{} << client << QList<int>{};
    QTest::newRow("same name") << QStringList{ "a/" + client } << client << QList<int>{ 0 };
    QTest::newRow("other letter case")
            << QStringList{ QStringLiteral("a/%1-CLIENT.EXE") } << QStringLiteral("%1-client.Exe") << QList<int>{ 0 };
    QTest::newRow("other letter case, not ASCII")
            << QStringList{ QStringLiteral("a/%1-Клиент.exe") } << QStringLiteral("%1-КЛИЕНТ.exe") << QList<int>{ 0 };
    // toUpper() runs while the token is still the placeholder %1, so the third file name becomes
    // the token as generated followed by "-CLIENT.EXE".
    QTest::newRow("other directories")
            << QStringList{ "a/" + client, "b/c/" + client, "d/" + client.toUpper() } << client
            << QList<int>{ 0, 1, 2 };
    QTest::newRow("two copies of one file") << QStringList{ "a/" + client, "a/" + client } << client
                                            << QList<int>{ 0, 1 };
    QTest::newRow("only begins with the name")
            << QStringList{ "a/" + client + ".old", "a/" + client + "2", "a/" + client + " " } << client
            << QList<int>{};
    // The true match stands between two near misses, so the row also fails if the query finds
    // nothing at all.
    QTest::newRow("only ends with the name")
            << QStringList{ "a/x" + client, "a/" + client, "a/-" + client } << client << QList<int>{ 1 };
    QTest::newRow("asked without extension") << QStringList{ "a/" + client } << QStringLiteral("%1-Client")
                                             << QList<int>{};
    QTest::newRow("asked with directory") << QStringList{ "a/" + client } << "a/" + client << QList<int>{};
}

void TestUpdateProcesses::names()
{
    QFETCH(QStringList, started);
    QFETCH(QString, asked);
    QFETCH(QList<int>, expected);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QString error;
    std::vector<std::unique_ptr<StandIn>> processes;
    for (const QString &relative : started) {
        const QString path = dir.filePath(relative.arg(m_token));
        // When the path is there already, as in "two copies of one file", the same file is started
        // again; copying onto it would fail.
        QVERIFY2(QFile::exists(path) || copyStandIn(path, error), qPrintable(error));
        processes.push_back(start(path, { QStringLiteral("sleep") }, error));
        QVERIFY2(processes.back(), qPrintable(error));
    }
    QStringList expectedIds;
    for (int index : expected)
        expectedIds << processes.at(index)->id();

    const RunningProcesses result = UpdateProcesses::running(asked.arg(m_token));
    QCOMPARE(result.systemError, 0u);
    QVERIFY2(wellFormed(result, error), qPrintable(error));
    QCOMPARE(sorted(result.processIds), sorted(expectedIds));
}

void TestUpdateProcesses::deletedOrReplacedBinary_data()
{
    QTest::addColumn<bool>("replace");
    QTest::newRow("deleted") << false;
    QTest::newRow("replaced, new copy started") << true;
}

// The maintenance tool removes or replaces the client's file while an old copy still runs.
void TestUpdateProcesses::deletedOrReplacedBinary()
{
    QFETCH(bool, replace);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString name = m_token + QStringLiteral("-Client.exe");
    const QString path = dir.filePath(name);
    QString error;
    QVERIFY2(copyStandIn(path, error), qPrintable(error));
    const auto old = start(path, { QStringLiteral("sleep") }, error);
    QVERIFY2(old, qPrintable(error));
    QVERIFY(QFile::remove(path));
    // The running process keeps its removed file open, and the kernel marks the link target. This
    // confirms the situation under test: a comparison with the plain file name at the end of the
    // link would miss the process.
    QVERIFY2(readExeLink(old->id()).endsWith(" (deleted)"), readExeLink(old->id()).constData());

    QStringList expected{ old->id() };
    std::unique_ptr<StandIn> renewed;
    if (replace) {
        // The new copy is a different file under the old path. The first process still belongs to
        // the removed one, so both IDs are expected, one with a marked link and one without.
        QVERIFY2(copyStandIn(path, error), qPrintable(error));
        renewed = start(path, { QStringLiteral("sleep") }, error);
        QVERIFY2(renewed, qPrintable(error));
        expected << renewed->id();
    }

    const RunningProcesses result = UpdateProcesses::running(name);
    QCOMPARE(result.systemError, 0u);
    QCOMPARE(sorted(result.processIds), sorted(expected));
}

void TestUpdateProcesses::zombie_data()
{
    QTest::addColumn<QString>("name");
    // The name of this row is also cut at 15 bytes in /proc/PID/stat, so a query relying on that
    // name could not find the whole one.
    QTest::newRow("plain name") << QStringLiteral("%1-Client.exe");
    // The kernel keeps the first 15 bytes as the name in /proc/PID/stat: ") S (qvt0123456".
    QTest::newRow("name with blanks and parentheses") << QStringLiteral(") S (%1-Client.exe");
}

void TestUpdateProcesses::zombie()
{
    QFETCH(QString, name);
    name = name.arg(m_token);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QString error;
    QVERIFY2(copyStandIn(dir.filePath(name), error), qPrintable(error));
    const auto parent = start(dir.filePath(name), { QStringLiteral("zombie") }, error);
    QVERIFY2(parent, qPrintable(error));
    QCOMPARE(parent->lines.size(), 1);
    const QString child = parent->lines.first();

    // The entry is there and the kernel reports a zombie: the case is real.
    QTRY_COMPARE_WITH_TIMEOUT(processState(child), QStringLiteral("Z"), 10000);
    const RunningProcesses result = UpdateProcesses::running(name);
    QCOMPARE(result.systemError, 0u);
    // Compared with a list of one, so this fails if the zombie is reported and also if it hides
    // its parent.
    QCOMPARE(result.processIds, QStringList{ parent->id() });

    // The start time names one process: it stays while the process runs and is 0 for a zombie
    // and once the process is gone; kill ends the process without asking it.
    const qint64 pid = parent->process->processId();
    const quint64 started = UpdateProcesses::startTime(pid);
    QVERIFY(started != 0);
    // Time passes between the two readings, so a value derived from the current time instead of
    // the process would differ.
    QTest::qWait(30);
    QCOMPARE(UpdateProcesses::startTime(pid), started);
    QCOMPARE(UpdateProcesses::startTime(child.toLongLong()), quint64(0));
    QVERIFY(UpdateProcesses::startTime(QCoreApplication::applicationPid()) <= started);
    QCOMPARE(UpdateProcesses::startTime(0), quint64(0));
    QVERIFY(UpdateProcesses::kill(pid));
    // Also collects the process, so the next startTime call meets an ID without a process rather
    // than a zombie.
    QVERIFY(parent->process->waitForFinished(5000));
    QCOMPARE(parent->process->exitStatus(), QProcess::CrashExit);
    QCOMPARE(UpdateProcesses::startTime(pid), quint64(0));
    // Kill counts a process that is already gone as success, and the ID 0 as well, so a caller
    // need not check first whether the process still runs.
    QVERIFY(UpdateProcesses::kill(pid));
    QVERIFY(UpdateProcesses::kill(0));
}

void TestUpdateProcesses::processExits_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("ends by itself") << false;
    QTest::newRow("killed") << true;
}

void TestUpdateProcesses::processExits()
{
    QFETCH(bool, killed);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString name = m_token + QStringLiteral("-Client.exe");
    QString error;
    QVERIFY2(copyStandIn(dir.filePath(name), error), qPrintable(error));
    const auto leaving = start(dir.filePath(name), { QStringLiteral("sleep") }, error);
    QVERIFY2(leaving, qPrintable(error));
    const auto staying = start(dir.filePath(name), { QStringLiteral("sleep") }, error);
    QVERIFY2(staying, qPrintable(error));
    // Both are found beforehand, which proves that the later absence of one comes from its end.
    QCOMPARE(sorted(UpdateProcesses::running(name).processIds), sorted({ leaving->id(), staying->id() }));

    if (killed)
        leaving->process->kill();
    else
        leaving->process->closeWriteChannel();
    // The macro evaluates the query again on each attempt until the list fits. At this point the
    // process may have ended without being collected yet.
    QTRY_COMPARE_WITH_TIMEOUT(UpdateProcesses::running(name).processIds, QStringList{ staying->id() }, 10000);
    // Once QProcess reports NotRunning the process has been collected, so the query below covers
    // the state after its entry has gone, and also checks the error code.
    QTRY_COMPARE_WITH_TIMEOUT(leaving->process->state(), QProcess::NotRunning, 10000);
    const RunningProcesses result = UpdateProcesses::running(name);
    QCOMPARE(result.systemError, 0u);
    QCOMPARE(result.processIds, QStringList{ staying->id() });
}

// Processes that end between the listing of /proc and the reading of their entries are skipped
// without an error and without disturbing the rest of the walk.
void TestUpdateProcesses::processesVanishDuringWalk()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString steadyName = m_token + QStringLiteral("-Client.exe");
    const QString churnName = m_token + QStringLiteral("-churn");
    QString error;
    QVERIFY2(copyStandIn(dir.filePath(steadyName), error), qPrintable(error));
    QVERIFY2(copyStandIn(dir.filePath(churnName), error), qPrintable(error));
    const auto steady = start(dir.filePath(steadyName), { QStringLiteral("sleep") }, error);
    QVERIFY2(steady, qPrintable(error));
    std::vector<std::unique_ptr<StandIn>> churns;
    // Three at once raise the chance that some process ends while the query walks /proc.
    for (int i = 0; i < 3; ++i) {
        churns.push_back(start(dir.filePath(churnName), { QStringLiteral("churn") }, error));
        QVERIFY2(churns.back(), qPrintable(error));
    }

    // Whether a process vanishes in the middle of a walk is a matter of timing, so a single query
    // would prove little; 300 rounds with two queries each make hits likely.
    for (int call = 0; call < 300; ++call) {
        const RunningProcesses steadyResult = UpdateProcesses::running(steadyName);
        QCOMPARE(steadyResult.systemError, 0u);
        QCOMPARE(steadyResult.processIds, QStringList{ steady->id() });
        const RunningProcesses churnResult = UpdateProcesses::running(churnName);
        QCOMPARE(churnResult.systemError, 0u);
        QVERIFY2(wellFormed(churnResult, error), qPrintable(error));
        // The result may hold further IDs that come and go, so no exact list can be expected. The
        // three long-lived processes must be in each result, and wellFormed() covers the rest.
        for (const auto &churn : churns)
            QVERIFY(churnResult.processIds.contains(churn->id()));
    }
}

void TestUpdateProcesses::otherUsers_data()
{
    QTest::addColumn<bool>("processAsNobody");
    QTest::addColumn<bool>("queryAsNobody");
    QTest::addColumn<QString>("commandName");
    QTest::addColumn<bool>("foundByFileName");
    QTest::addColumn<bool>("foundByCommandName");

    // The command line is started under another first word than the file's name, so that the
    // result shows which of the two the query went by.
    const QString commandPath = QStringLiteral("/nonexistent/%1-Alias.exe");
    QTest::newRow("own process") << false << false << commandPath << true << false;
    QTest::newRow("unprivileged user's process, queried by root") << true << false << commandPath << true << false;
    QTest::newRow("unprivileged user's process, queried by that user") << true << true << commandPath << true << false;
    // The unprivileged query may not read the link of root's process, so the expectations turn
    // round: the alias is found and the file name is not.
    QTest::newRow("root's process, queried unprivileged") << false << true << commandPath << false << true;
    // The test asks for "-alias.exe", so this row shows that letter case is ignored on this path
    // too and that a first word without a directory works.
    QTest::newRow("root's process, queried unprivileged, bare command name")
            << false << true << QStringLiteral("%1-Alias.EXE") << false << true;
}

// Where /proc/PID/exe may not be read, the first word of the command line names the executable.
void TestUpdateProcesses::otherUsers()
{
    QFETCH(bool, processAsNobody);
    QFETCH(bool, queryAsNobody);
    QFETCH(QString, commandName);
    QFETCH(bool, foundByFileName);
    QFETCH(bool, foundByCommandName);
    if (::geteuid() != 0)
        QSKIP("needs root to run processes as another user");

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    // QTemporaryDir grants access to its owner alone. Without these bits the unprivileged user
    // could not reach the copy, and setpriv would fail to start it.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ReadOther
                                                      | QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup));
    const QString fileName = m_token + QStringLiteral("-Client.exe");
    const QString path = dir.filePath(fileName);
    QString error;
    QVERIFY2(copyStandIn(path, error), qPrintable(error));
    const QStringList arguments{ QStringLiteral("as"), commandName.arg(m_token) };
    const auto process = processAsNobody ? start(QStringLiteral("setpriv"), AsNobody + QStringList{ path } + arguments, error)
                                         : start(path, arguments, error);
    QVERIFY2(process, qPrintable(error));

    // Both names are asked in each row. One must find the process and the other nothing, which
    // rules out a query that accepts either.
    for (const QString &asked : { fileName, QStringLiteral("%1-alias.exe").arg(m_token) }) {
        RunningProcesses result;
        if (queryAsNobody)
            QVERIFY2(queryElsewhere(QStringLiteral("setpriv"), AsNobody, asked, result, error), qPrintable(error));
        else
            result = UpdateProcesses::running(asked);
        QCOMPARE(result.systemError, 0u);
        const bool expected = asked == fileName ? foundByFileName : foundByCommandName;
        QCOMPARE(result.processIds, expected ? QStringList{ process->id() } : QStringList{});
    }
}

void TestUpdateProcesses::kernelThreadsNeverMatch_data()
{
    QTest::addColumn<bool>("queryAsNobody");
    QTest::newRow("queried by root") << false;
    QTest::newRow("queried unprivileged") << true;
}

// A kernel thread has a name in /proc/PID/stat but no executable and an empty command line.
void TestUpdateProcesses::kernelThreadsNeverMatch()
{
    QFETCH(bool, queryAsNobody);
    // In the initial PID namespace process 2 is kthreadd, the parent of the other kernel threads.
    // In a container the ID is absent or belongs to something else, and the test would prove
    // nothing.
    QFile stat(QStringLiteral("/proc/2/stat"));
    if (!stat.open(QIODevice::ReadOnly) || !stat.readAll().startsWith("2 (kthreadd)"))
        QSKIP("no kernel threads visible in this PID namespace");
    if (queryAsNobody && ::geteuid() != 0)
        QSKIP("needs root to run the query as another user");

    RunningProcesses result;
    QString error;
    // Unprivileged, the query cannot read the link and turns to the command line, so this row
    // checks that an empty one is not replaced by the name from stat.
    if (queryAsNobody)
        QVERIFY2(queryElsewhere(QStringLiteral("setpriv"), AsNobody, QStringLiteral("kthreadd"), result, error),
                 qPrintable(error));
    else
        result = UpdateProcesses::running(QStringLiteral("kthreadd"));
    QCOMPARE(result.systemError, 0u);
    QCOMPARE(result.processIds, QStringList{});
}

// A /proc that cannot be listed yields its errno: in a mount namespace of its own the query sees a
// /proc that only root may open, and runs unprivileged.
void TestUpdateProcesses::procUnreadable()
{
    if (::geteuid() != 0)
        QSKIP("needs root for a mount namespace");
    // The mount needs root and therefore comes before setpriv drops the rights. Joined by &&, a
    // failed mount ends the script with an error, which queryElsewhere() reports, instead of
    // querying the real /proc. The separate mount namespace keeps the rest of the machine from
    // seeing the empty /proc.
    const QString script = QStringLiteral("mount -t tmpfs -o mode=0700 none /proc && exec setpriv %1 \"$0\" \"$1\"")
                                   .arg(AsNobody.join(QLatin1Char(' ')));
    RunningProcesses result;
    QString error;
    QVERIFY2(queryElsewhere(QStringLiteral("unshare"),
                            { QStringLiteral("--mount"), QStringLiteral("sh"), QStringLiteral("-c"), script },
                            m_token, result, error),
             qPrintable(error));
    // The query program itself succeeds; the refusal travels as the number on its first output
    // line.
    QCOMPARE(result.systemError, quint32(EACCES));
    QCOMPARE(result.processIds, QStringList{});
}

void TestUpdateProcesses::toolHelpWalk_data()
{
    QTest::addColumn<quint32>("snapshotError");
    QTest::addColumn<QList<quint32>>("ids");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<quint32>("endCode");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QStringList>("expectedIds");
    QTest::addColumn<quint32>("expectedError");

    const QString client = QStringLiteral("Client.exe");
    const QList<quint32> ids{ 4, 308, 1200, 77 };
    const QStringList names{ "Client.exe", "other.exe", "CLIENT.EXE", "client.exe.old" };
    // IDs and names are supplied here too, so the empty result shows that nothing is read after a
    // failed snapshot.
    QTest::newRow("snapshot fails") << 5u << ids << names << 18u << client << QStringList{} << 5u;
    QTest::newRow("first fails with 18") << 0u << QList<quint32>{} << QStringList{} << 18u << client
                                         << QStringList{} << 0u;
    QTest::newRow("first fails with another code") << 0u << QList<quint32>{} << QStringList{} << 24u << client
                                                   << QStringList{} << 24u;
    // "Client.exe" and "CLIENT.EXE" stand at index 0 and 2, which gives the IDs 4 and 1200 in the
    // order they were delivered.
    QTest::newRow("next ends with 18 after matches") << 0u << ids << names << 18u << client
                                                     << QStringList{ "4", "1200" } << 0u;
    // Matches found before the failure are kept and returned along with its code.
    QTest::newRow("next fails with another code after matches") << 0u << ids << names << 299u << client
                                                                 << QStringList{ "4", "1200" } << 299u;
    QTest::newRow("no entry carries the name") << 0u << ids << names << 18u << QStringLiteral("absent.exe")
                                               << QStringList{} << 0u;
    QTest::newRow("whole name, case ignored")
            << 0u << QList<quint32>{ 1, 2, 3, 4, 5, 6, 7 }
            << QStringList{ "client.EXE", "Client", "Client.exe.old", "MyClient.exe", "Client.exe ", "Client.ex",
                            "Client.exe" }
            << 18u << client << QStringList{ "1", "7" } << 0u;
    // The second name lacks one letter, so folding the case must not loosen the comparison.
    QTest::newRow("case ignored beyond ASCII")
            << 0u << QList<quint32>{ 10, 11 } << QStringList{ "КЛИЕНТ.EXE", "Клиен.exe" } << 18u
            << QStringLiteral("Клиент.exe") << QStringList{ "10" } << 0u;
    // 4294967292 is 2^32 - 4; passed through a signed 32-bit number it would come out as "-4".
    QTest::newRow("IDs as unsigned decimals") << 0u << QList<quint32>{ 4294967292u, 10 }
                                              << QStringList{ client, client } << 18u << client
                                              << QStringList{ "4294967292", "10" } << 0u;
    // Exactly as long as the array, so the end of the name has to come from the array's size.
    const QString longest(260, QLatin1Char('n'));
    QTest::newRow("name fills the record without NUL")
            << 0u << QList<quint32>{ 3, 9 } << QStringList{ longest, client } << 18u << longest
            << QStringList{ "3" } << 0u;
}

void TestUpdateProcesses::toolHelpWalk()
{
    QFETCH(quint32, snapshotError);
    QFETCH(QList<quint32>, ids);
    QFETCH(QStringList, names);
    QFETCH(quint32, endCode);
    QFETCH(QString, asked);
    QFETCH(QStringList, expectedIds);
    QFETCH(quint32, expectedError);

    ScriptedToolHelp api;
    api.snapshotError = snapshotError;
    api.ids = ids;
    api.names = names;
    api.endCode = endCode;
    const RunningProcesses result = UpdateProcesses::walkSnapshot(api, asked);
    // Compared without sorting: the walk must keep the order of the snapshot.
    QCOMPARE(result.processIds, expectedIds);
    QCOMPARE(result.systemError, expectedError);

    // The error is read right after the call that failed; only a snapshot that exists is closed.
    QStringList expectedCalls{ QStringLiteral("create") };
    if (snapshotError == 0) {
        expectedCalls << QStringLiteral("first");
        // first() delivers one entry, so n entries take n - 1 further calls plus the one that
        // returns false. Two entries give create, first, next, next, lastError, close; none give
        // create, first, lastError, close.
        for (int i = 0; i < ids.size(); ++i)
            expectedCalls << QStringLiteral("next");
        // Closing comes after reading the error, since a later system call may overwrite the last
        // error code.
        expectedCalls << QStringLiteral("lastError") << QStringLiteral("close");
    } else {
        expectedCalls << QStringLiteral("lastError");
    }
    QCOMPARE(api.calls, expectedCalls);
    QCOMPARE(api.closed, snapshotError == 0 ? QList<qintptr>{ ScriptedToolHelp::Snapshot } : QList<qintptr>{});
    if (snapshotError == 0) {
        QVERIFY(api.zeroedAtFirst);
        // One size per call, the failing one included, so the size must still be in place when the
        // record is used again.
        QCOMPARE(api.sizesSeen, QList<quint32>(ids.size() + 1, 568u));
        // A single distinct address means that one record served the whole walk.
        QCOMPARE(QSet<const ScriptedEntry *>(api.entriesSeen.cbegin(), api.entriesSeen.cend()).size(), 1);
    }
}

// Sets up a QCoreApplication, so the tests need no display while QProcess and the waiting macros
// have their event loop. The moc file is included below because the class with Q_OBJECT is defined
// in this source file.
QTEST_GUILESS_MAIN(TestUpdateProcesses)
#include "tst_update_processes.moc"
