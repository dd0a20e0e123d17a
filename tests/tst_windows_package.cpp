// The ZIP of the Windows build as a user gets it: unpacked, its updater runs under Wine from the
// unpacked folder alone, and the file's version resource carries the project's version.
#include "update_test_support.h"
#include "wine_driver.h"
#include "x11_driver.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QVersionNumber>
#include <QtEndian>

namespace {

// One node of a VS_VERSIONINFO tree: a key, a value (the fixed file info at the root, a string's
// text) and the children.
struct VersionBlock
{
    QString key;
    QByteArray value;
    QList<VersionBlock> children;
};

// Every part of the tree starts on a 32-bit boundary of the resource.
qsizetype aligned(qsizetype offset, qsizetype base)
{
    return base + ((offset - base + 3) & ~qsizetype(3));
}

QString utf16(const QByteArray &data, qsizetype from, qsizetype to, qsizetype *end = nullptr)
{
    QString text;
    qsizetype at = from;
    for (; at + 1 < to; at += 2) {
        const char16_t unit = qFromLittleEndian<quint16>(data.constData() + at);
        if (unit == 0)
            break;
        text.append(QChar(unit));
    }
    if (end)
        *end = at + 2;
    return text;
}

// Reads the block at offset: wLength, wValueLength, wType, the key, the value, the children.
bool readBlock(const QByteArray &data, qsizetype offset, qsizetype base, VersionBlock &block)
{
    if (offset + 6 > data.size())
        return false;
    const quint16 length = qFromLittleEndian<quint16>(data.constData() + offset);
    const quint16 valueLength = qFromLittleEndian<quint16>(data.constData() + offset + 2);
    const quint16 type = qFromLittleEndian<quint16>(data.constData() + offset + 4);
    const qsizetype end = offset + length;
    if (length < 6 || end > data.size())
        return false;
    qsizetype at = 0;
    block.key = utf16(data, offset + 6, end, &at);
    at = aligned(at, base);
    if (type == 1 && valueLength > 0) {
        // A string, which has no children: its text up to the terminating zero (tools disagree
        // on whether wValueLength counts bytes or characters).
        block.value = utf16(data, at, end).toUtf8();
        return true;
    }
    if (type == 0) {
        block.value = data.mid(at, valueLength);
        at += valueLength;
    }
    for (at = aligned(at, base); at < end; ) {
        VersionBlock child;
        if (!readBlock(data, at, base, child))
            return false;
        const quint16 childLength = qFromLittleEndian<quint16>(data.constData() + at);
        block.children.append(child);
        at = aligned(at + childLength, base);
    }
    return true;
}

const VersionBlock *child(const VersionBlock &block, const QString &key)
{
    for (const VersionBlock &candidate : block.children) {
        if (candidate.key == key)
            return &candidate;
    }
    return nullptr;
}

} // namespace

class tst_WindowsPackage : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void layout();
    void version();
    void versionResource();
    void runsAsUnpacked();

private:
    QString bin() const { return QStringLiteral(WINDOWS_PACKAGE "/bin"); }
    QString tempPath() const { return m_dir->filePath(QStringLiteral("temp")); }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_WindowsPackage::init()
{
    QVERIFY(!qEnvironmentVariableIsEmpty("WINEPREFIX"));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(tempPath()));
}

// The runnable folder (the program, the Qt libraries, the plugins where Qt looks for them) and
// the client library with its headers, its CMake package and its pkg-config file.
void tst_WindowsPackage::layout()
{
    const QStringList expected = {
        "bin/updater_helper.exe", "bin/Qt6Core.dll", "bin/Qt6Gui.dll", "bin/Qt6Widgets.dll",
        "bin/platforms/qwindows.dll", "bin/styles/qwindowsvistastyle.dll",
        "include/quorvanta/updater_launcher.h", "include/quorvanta/update_outcome.h",
        "include/quorvanta/update_check.h", "include/quorvanta/updater_version.h",
        "lib/libupdater_client.a", "lib/pkgconfig/quorvanta-updater-client.pc",
        "lib/cmake/QuorvantaUpdater/QuorvantaUpdaterConfig.cmake",
        "lib/cmake/QuorvantaUpdater/QuorvantaUpdaterConfigVersion.cmake",
        "lib/cmake/QuorvantaUpdater/QuorvantaUpdaterTargets.cmake",
    };
    for (const QString &file : expected)
        QVERIFY2(QFileInfo(QStringLiteral(WINDOWS_PACKAGE "/") + file).isFile(), qPrintable(file));
}

void tst_WindowsPackage::version()
{
    QProcess updater;
    WineDriver::start(updater, bin() + "/updater_helper.exe", { "--version" },
                      WineDriver::tempEnvironment(tempPath()));
    QVERIFY(updater.waitForFinished(60000));
    const QByteArray errors = updater.readAllStandardError();
    QVERIFY2(updater.exitCode() == 0, errors.constData());
    QByteArray printed = updater.readAllStandardOutput();
    printed.replace("\r\n", "\n");
    QCOMPARE(printed, QByteArray("updater_helper " UPDATER_VERSION "\n"));
}

// The version resource as Explorer reads it: the fixed file info and the version strings.
void tst_WindowsPackage::versionResource()
{
    QFile file(bin() + "/updater_helper.exe");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    const QString rootKey = QStringLiteral("VS_VERSION_INFO");
    const QByteArray key(reinterpret_cast<const char *>(rootKey.utf16()), rootKey.size() * 2);
    const qsizetype keyAt = data.indexOf(key);
    QVERIFY2(keyAt >= 6, "no VS_VERSION_INFO in updater_helper.exe");
    VersionBlock root;
    QVERIFY(readBlock(data, keyAt - 6, keyAt - 6, root));
    QCOMPARE(root.key, rootKey);

    const QVersionNumber version = QVersionNumber::fromString(QStringLiteral(UPDATER_VERSION));
    const quint32 high = quint32(version.majorVersion()) << 16 | quint32(version.minorVersion());
    const quint32 low = quint32(version.microVersion()) << 16;
    QCOMPARE(root.value.size(), 52);
    const char *fixed = root.value.constData();
    QCOMPARE(qFromLittleEndian<quint32>(fixed), 0xFEEF04BDu);
    QCOMPARE(qFromLittleEndian<quint32>(fixed + 8), high);   // file version
    QCOMPARE(qFromLittleEndian<quint32>(fixed + 12), low);
    QCOMPARE(qFromLittleEndian<quint32>(fixed + 16), high);  // product version
    QCOMPARE(qFromLittleEndian<quint32>(fixed + 20), low);

    const VersionBlock *strings = child(root, QStringLiteral("StringFileInfo"));
    QVERIFY(strings);
    QCOMPARE(strings->children.size(), 1);
    const VersionBlock &table = strings->children.first();
    for (const char *name : { "FileVersion", "ProductVersion" }) {
        const VersionBlock *value = child(table, QString::fromLatin1(name));
        QVERIFY2(value, name);
        QCOMPARE(value->value, QByteArray(UPDATER_VERSION));
    }
    const VersionBlock *original = child(table, QStringLiteral("OriginalFilename"));
    QVERIFY(original);
    QCOMPARE(original->value, QByteArray("updater_helper.exe"));
}

// The unpacked folder runs as a GUI program on its own: the missing-parameters box needs the
// platform plugin beside the program.
void tst_WindowsPackage::runsAsUnpacked()
{
    QProcess updater;
    WineDriver::start(updater, bin() + "/updater_helper.exe", { "--repository", "r" },
                      WineDriver::tempEnvironment(tempPath()));
    QVERIFY(updater.waitForStarted());
    const QString box = X11Driver::waitForWindow(X11Driver::WindowTitle, 60000);
    QVERIFY2(!box.isEmpty(), "no message box appeared");
    QCOMPARE(WineDriver::messageBoxText(box), QStringLiteral("Не заданы обязательные параметры обновления."));
    X11Driver::pressKey(box, "Return");
    QVERIFY(updater.waitForFinished(30000));
    QCOMPARE(updater.exitCode(), 2);
}

QTEST_MAIN(tst_WindowsPackage)
#include "tst_windows_package.moc"
