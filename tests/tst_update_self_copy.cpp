// The copy of the running updater that a recovery runs: a program copies itself into a state
// directory and the copy runs after the installation that held the program is gone, also when
// the program's own file had been deleted while it ran.
#include "update_test_support.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <QScopeGuard>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// Runs the probe program as a child process and judges it by its exit code, its output and what it
// leaves on the disk. init() installs a fresh probe for each test row, run() starts it with a mode
// and a state directory, and the tests then compare the copy's bytes and mode bits with what they
// expect. The same name serves for the installed file and for the copy looked for in the state
// directory.
const QString ProbeName = QStringLiteral("self copy probe");

// Follows links, and gives 0 when the path cannot be examined, so a missing file fails the
// comparisons with 0700 and 0750. The mask keeps the set-id and sticky bits too: 0750 matches only
// when none of them is set.
mode_t modeOf(const QString &path)
{
    struct stat status;
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

struct Run
{
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

Run run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    Run result;
    // False both for a program that did not start and for one still running after 60 seconds;
    // exitCode then stays -1, and QProcess's reason takes the place of the error output.
    if (!process.waitForFinished(60000)) {
        result.errors = process.errorString().toUtf8();
        return result;
    }
    // exitCode() means nothing after a crash, so -1 is given instead, which neither the tests for
    // 0 nor the one for 1 accept.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    return result;
}

} // namespace

class tst_UpdateSelfCopy : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void copyRunsWithoutInstallation_data();
    void copyRunsWithoutInstallation();
    void earlierCopyReplaced();
    void refused_data();
    void refused();
    void noexecRefused();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_program;
};

// The probe as installed: in a directory of its own with blanks and Cyrillic, mode 0750.
void tst_UpdateSelfCopy::init()
{
    // The previous directory is deleted with its contents as the new one takes its place, so no
    // row sees another's files.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    const QString installDir = m_dir->filePath(QStringLiteral("Quorvanta клиент"));
    QVERIFY(QDir().mkpath(installDir));
    m_program = installDir + u'/' + ProbeName;
    QVERIFY(QFile::copy(SELF_COPY_PROBE, m_program));
    QVERIFY(::chmod(QFile::encodeName(m_program).constData(), 0750) == 0);
}

void tst_UpdateSelfCopy::copyRunsWithoutInstallation_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("as installed") << "copy";
    QTest::newRow("its file deleted while it runs") << "copy-deleted";
}

void tst_UpdateSelfCopy::copyRunsWithoutInstallation()
{
    QFETCH(QString, mode);
    const QString stateDir = m_dir->filePath(QStringLiteral("state/updater copy"));
    // Only the parent is made here: the last directory is left to the probe, so the 0700 checked
    // below is its doing.
    QVERIFY(QDir().mkpath(QFileInfo(stateDir).absolutePath()));
    const QByteArray original = readFile(SELF_COPY_PROBE);

    const Run copied = run(m_program, { mode, stateDir });
    QVERIFY2(copied.exitCode == 0, copied.errors.constData());
    const QString copy = stateDir + u'/' + ProbeName;
    QCOMPARE(QString::fromUtf8(copied.output.trimmed()), copy);
    QCOMPARE(modeOf(stateDir), mode_t(0700));
    QCOMPARE(modeOf(copy), mode_t(0750));
    QVERIFY(readFile(copy) == original);
    QCOMPARE(QDir(stateDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{ ProbeName });

    QVERIFY(QDir(QFileInfo(m_program).absolutePath()).removeRecursively());
    const Run ran = run(copy, { QStringLiteral("run") });
    QVERIFY2(ran.exitCode == 0, ran.errors.constData());
    QCOMPARE(ran.output, "running from " + QFile::encodeName(stateDir) + '\n');
}

// A second copy into the same directory replaces the first, whose file may be read-only, and
// leaves nothing else there.
void tst_UpdateSelfCopy::earlierCopyReplaced()
{
    const QString stateDir = m_dir->filePath(QStringLiteral("state"));
    QVERIFY(QDir().mkpath(stateDir));
    const QString copy = stateDir + u'/' + ProbeName;
    // Neither this content nor the mode 0500 matches what is expected below, so both checks fail
    // if the old file survives.
    QVERIFY(writeFile(copy, "an old copy"));
    QVERIFY(::chmod(QFile::encodeName(copy).constData(), 0500) == 0);

    const Run copied = run(m_program, { QStringLiteral("copy"), stateDir });
    QVERIFY2(copied.exitCode == 0, copied.errors.constData());
    QVERIFY(readFile(copy) == readFile(SELF_COPY_PROBE));
    QCOMPARE(modeOf(copy), mode_t(0750));
    QCOMPARE(QDir(stateDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{ ProbeName });
}

void tst_UpdateSelfCopy::refused_data()
{
    QTest::addColumn<QString>("stateDir");
    QTest::addColumn<QString>("blocker");
    // Both paths are relative to the temporary directory, and an empty blocker means that no file
    // is written. The last row's file turns the copy's own name into a directory that is not
    // empty.
    QTest::newRow("the directory's parent is missing") << "missing/state" << "";
    QTest::newRow("a file where the directory must go") << "state" << "state";
    QTest::newRow("a directory at the copy's name") << "state" << "state/" + ProbeName + "/kept";
}

// A copy that cannot be made is a failure with a reason, and leaves no half-written copy behind.
void tst_UpdateSelfCopy::refused()
{
    QFETCH(QString, stateDir);
    QFETCH(QString, blocker);
    if (!blocker.isEmpty())
        QVERIFY(writeFile(m_dir->filePath(blocker), "in the way"));

    const Run copied = run(m_program, { QStringLiteral("copy"), m_dir->filePath(stateDir) });
    QCOMPARE(copied.exitCode, 1);
    QVERIFY2(copied.errors.contains("self_copy_probe: cannot "), copied.errors.constData());
    QVERIFY(!QFileInfo::exists(m_dir->filePath(QStringLiteral("missing"))));
    // The one entry allowed is the blocking directory itself: a temporary file left beside it
    // would make the list longer.
    if (blocker.endsWith(QLatin1String("/kept"))) {
        QCOMPARE(QDir(m_dir->filePath(stateDir)).entryList(QDir::AllEntries | QDir::Hidden
                                                           | QDir::NoDotAndDotDot),
                 QStringList{ ProbeName });
        QCOMPARE(readFile(m_dir->filePath(blocker)), QByteArray("in the way"));
    } else if (!blocker.isEmpty()) {
        QCOMPARE(readFile(m_dir->filePath(blocker)), QByteArray("in the way"));
    }
}

// A state directory on a noexec mount gets no copy, which nothing could run at login; the reason
// says so, and that the next start recovers instead.
void tst_UpdateSelfCopy::noexecRefused()
{
    if (::geteuid() != 0)
        QSKIP("mounting a file system needs root; CI runs as root");
    const QString point = m_dir->filePath(QStringLiteral("noexec home"));
    QVERIFY(QDir().mkpath(point));
    QVERIFY2(::mount("tmpfs", QFile::encodeName(point).constData(), "tmpfs", MS_NOEXEC, "size=16m") == 0,
             std::strerror(errno));
    const auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(point).constData(), MNT_DETACH); });
    const QString stateDir = point + QStringLiteral("/state");

    const Run copied = run(m_program, { QStringLiteral("copy"), stateDir });
    QCOMPARE(copied.exitCode, 1);
    QVERIFY2(copied.errors.contains("noexec") && copied.errors.contains("next start"),
             copied.errors.constData());
    QCOMPARE(QDir(stateDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{});
}

QTEST_GUILESS_MAIN(tst_UpdateSelfCopy)
#include "tst_update_self_copy.moc"
