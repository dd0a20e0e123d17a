// The end of the Windows program (Wine): it ends with its exit code and its buffered output even
// when the runtime's teardown at process exit would never end.
#include "wine_driver.h"

#include <QProcess>
#include <QTest>

class tst_WindowsExit : public QObject
{
    Q_OBJECT

private slots:
    void endsAtOnce_data();
    void endsAtOnce();
};

void tst_WindowsExit::endsAtOnce_data()
{
    QTest::addColumn<int>("code");
    QTest::newRow("success") << 0;
    QTest::newRow("missing parameters") << 2;
}

void tst_WindowsExit::endsAtOnce()
{
    QFETCH(int, code);
    QVERIFY(!qEnvironmentVariableIsEmpty("WINEPREFIX"));
    QProcess probe;
    probe.start("wine", { WineDriver::nativePath(WineDriver::fixture("exit_probe.exe")),
                          QString::number(code) });
    // The teardown waits forever: a program that went through it would not end at all.
    if (!probe.waitForFinished(60000)) {
        probe.kill();
        probe.waitForFinished();
        QFAIL("the program did not end");
    }
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.exitCode(), code);
    QCOMPARE(probe.readAllStandardOutput().trimmed(), QByteArray("ending"));
}

QTEST_GUILESS_MAIN(tst_WindowsExit)
#include "tst_windows_exit.moc"
