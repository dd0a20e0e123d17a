// The flush before the journal goes on a Windows system (Wine), through the flush probe: Wine
// shows no disk to watch, so the test counts the entries flushed. Every directory is flushed, and
// of the files those that the backup's manifest does not show as they are now: changed, replaced
// or added since the backup; without a manifest every file.
#include "update_test_support.h"
#include "wine_driver.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace TestSupport;

namespace {

struct Probe
{
    int exitCode = -1;
    QString output;
    QString errors;
};

Probe probe(const QStringList &arguments)
{
    QProcess process;
    process.start("wine", QStringList{ WineDriver::fixture("flush_probe.exe") } + arguments);
    process.closeWriteChannel();
    Probe result;
    if (!process.waitForFinished(120000))
        return result;
    result.exitCode = process.exitCode();
    result.output = QString::fromUtf8(process.readAllStandardOutput()).remove('\r').trimmed();
    result.errors = QString::fromUtf8(process.readAllStandardError());
    return result;
}

} // namespace

class tst_WindowsDurability : public QObject
{
    Q_OBJECT

private slots:
    void changedEntriesFlushed();
};

void tst_WindowsDurability::changedEntriesFlushed()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString install = dir.filePath("Quorvanta");
    // Three directories (the installation's own among them) and ten files.
    for (int i = 0; i < 10; ++i)
        QVERIFY(writeFile(QStringLiteral("%1/%2/file-%3.dat").arg(install, i < 5 ? "a" : "b").arg(i), "old"));
    QVERIFY(QDir().mkpath(dir.filePath("state")));
    const Probe backup = probe({ "backup", WineDriver::nativePath(install), WineDriver::nativePath(dir.filePath("state")) });
    QVERIFY2(backup.exitCode == 0, qPrintable(backup.errors));
    const QString backupDir = backup.output;
    QVERIFY2(backupDir.contains("Quorvanta-update-backup-"), qPrintable(backupDir));

    const Probe untouched = probe({ "flush", WineDriver::nativePath(install), backupDir });
    QVERIFY2(untouched.exitCode == 0, qPrintable(untouched.errors));
    QCOMPARE(untouched.output, QStringLiteral("flushed 3"));

    // One file rewritten, one replaced by a new file of the same bytes, one added.
    QVERIFY(writeFile(install + "/a/file-1.dat", "new content"));
    QVERIFY(QFile::remove(install + "/b/file-6.dat"));
    QVERIFY(writeFile(install + "/b/file-6.dat", "old"));
    QVERIFY(writeFile(install + "/added.dat", "added"));
    const Probe updated = probe({ "flush", WineDriver::nativePath(install), backupDir });
    QVERIFY2(updated.exitCode == 0, qPrintable(updated.errors));
    QCOMPARE(updated.output, QStringLiteral("flushed 6"));

    const Probe withoutManifest = probe({ "flush", WineDriver::nativePath(install) });
    QVERIFY2(withoutManifest.exitCode == 0, qPrintable(withoutManifest.errors));
    QCOMPARE(withoutManifest.output, QStringLiteral("flushed 14"));
}

QTEST_GUILESS_MAIN(tst_WindowsDurability)
#include "tst_windows_durability.moc"
