// Makes the test data of the ifw suite with the real Qt Installer Framework: installations of the
// package com.trelvinox.murmurnet 1.0.0 made by an offline installer (binarycreator), update
// repositories (repogen) and, as references, what the real maintenance tool makes of each
// installation. Every byte comes from fixed seeds, so two runs make the same payload.
//
//   ifw_data <IFW directory with bin/> <client program> <output directory>
//
// The data goes into <output directory>/<key>/, the key being a hash of this program, the client
// and the IFW programs; it is made once and reused while the key stays, an older key's data is
// removed. Prints the data directory on success. Parallel callers wait for one another.
//
// Layout of the data directory:
//   client-name                the client executable's name inside the package
//   small/old, small/new       1.0.0 installed; what "update" makes of it
//   small/forced-new           what two runs against "forced" make of it (exit 6, then 0)
//   large/old, large/new       the larger variant (about 2,000 files, MiB of random bytes)
//   repositories/update        murmurnet 2.0.0: adds, removes and changes files, changes a mode
//   repositories/forced        as update, and the runtime 1.1.0 with ForcedUpdate
//   repositories/missing-archive  as update, one archive of 2.0.0 missing
//   repositories/large         the larger variant's 2.0.0
//   repositories/corrupt-archive  as update, the archive with the client corrupt but matching its
//                              .sha1: the tool unpacks the client as an empty file and exits with 0
//   repositories/start-fails, start-crashes  as update, with a client that exits with 1, or dies
//                              of SIGSEGV, as soon as it starts ("fake-client-start" beside it)
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLockFile>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>

#include <cstdio>

namespace {

const QString Package = QStringLiteral("com.trelvinox.murmurnet");
const QString Runtime = QStringLiteral("com.trelvinox.murmurnet.runtime");
constexpr int LargeFiles = 2000;
constexpr int LargeBlobs = 4;
constexpr int LargeBlobBytes = 2 * 1024 * 1024;

[[noreturn]] void fail(const QString &message)
{
    std::fputs(qPrintable(QStringLiteral("ifw_data: ") + message + QLatin1Char('\n')), stderr);
    std::exit(1);
}

QByteArray randomBytes(quint32 seed, int size)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(random.bounded(256));
    return bytes;
}

struct Entry
{
    QByteArray content;
    bool executable = false;
};
using Files = QMap<QString, Entry>;

void writeFile(const QString &path, const QByteArray &content, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        fail(QStringLiteral("cannot write %1").arg(path));
    file.close();
    QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner
            | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (executable)
        permissions |= QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    if (!QFile::setPermissions(path, permissions))
        fail(QStringLiteral("cannot set the mode of %1").arg(path));
}

QByteArray fileContent(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1").arg(path));
    return file.readAll();
}

// One package directory of an IFW package source: meta/package.xml, the script, data/.
void writePackage(const QString &packages, const QString &name, const QString &version,
                  const Files &files, const QString &extraMeta, const QString &script)
{
    const QString dir = packages + QLatin1Char('/') + name;
    const QString meta = QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Package>\n"
            "    <DisplayName>%1</DisplayName>\n    <Description>%1</Description>\n"
            "    <Version>%2</Version>\n    <ReleaseDate>2026-01-01</ReleaseDate>\n"
            "    <Default>true</Default>\n%3%4</Package>\n")
            .arg(name, version, extraMeta,
                 script.isEmpty() ? QString() : QStringLiteral("    <Script>installscript.qs</Script>\n"));
    writeFile(dir + QStringLiteral("/meta/package.xml"), meta.toUtf8());
    if (!script.isEmpty())
        writeFile(dir + QStringLiteral("/meta/installscript.qs"), script.toUtf8());
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        writeFile(dir + QStringLiteral("/data/") + it.key(), it.value().content, it.value().executable);
}

QString clientScript(const QString &clientName)
{
    // The tool refuses to update while the client runs from the installation.
    return QStringLiteral("function Component()\n{\n"
                          "    component.addStopProcessForUpdateRequest(\"@TargetDir@/%1\");\n}\n")
            .arg(clientName);
}

QProcessEnvironment toolEnvironment(const QString &home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("minimal"));
    // The tool's archive code takes file names in the locale's encoding.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    // The framework keeps a metadata cache and settings below the home directory.
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    return environment;
}

int run(const QString &program, const QStringList &arguments, const QString &workingDirectory,
        const QString &home, const QString &logPath)
{
    QProcess process;
    process.setProcessEnvironment(toolEnvironment(home));
    process.setWorkingDirectory(workingDirectory);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(logPath, QIODevice::Append);
    process.start(program, arguments);
    if (!process.waitForStarted(30000))
        fail(QStringLiteral("cannot start %1: %2").arg(program, process.errorString()));
    if (!process.waitForFinished(300000) || process.exitStatus() != QProcess::NormalExit)
        fail(QStringLiteral("%1 did not end normally (see %2)").arg(program, logPath));
    return process.exitCode();
}

void runOrFail(const QString &program, const QStringList &arguments, const QString &workingDirectory,
               const QString &home, const QString &logPath)
{
    const int code = run(program, arguments, workingDirectory, home, logPath);
    if (code != 0)
        fail(QStringLiteral("%1 exited with %2 (see %3)").arg(program).arg(code).arg(logPath));
}

void copyTree(const QString &from, const QString &to)
{
    QProcess cp;
    cp.start(QStringLiteral("cp"), { QStringLiteral("-a"), from, to });
    if (!cp.waitForFinished(120000) || cp.exitCode() != 0)
        fail(QStringLiteral("cannot copy %1 to %2").arg(from, to));
}

class Maker
{
public:
    Maker(const QString &ifw, const QString &client, const QString &data, const QString &work)
        : m_ifw(ifw), m_data(data), m_work(work), m_home(work + QStringLiteral("/home")),
          m_log(work + QStringLiteral("/ifw.log")), m_client(fileContent(client))
    {
        QDir().mkpath(m_home);
        m_clientName = QStringLiteral("Quorvanta-") + QFileInfo(data).fileName().left(8);
    }

    void make()
    {
        writeFile(m_data + QStringLiteral("/client-name"), m_clientName.toUtf8());
        writeFile(m_work + QStringLiteral("/config/config.xml"),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Installer>\n"
                  "    <Name>Quorvanta</Name>\n    <Version>1.0.0</Version>\n"
                  "    <Title>Quorvanta</Title>\n    <Publisher>Trelvinox</Publisher>\n"
                  "    <TargetDir>@HomeDir@/Quorvanta</TargetDir>\n"
                  "    <MaintenanceToolName>maintenancetool</MaintenanceToolName>\n"
                  "</Installer>\n");

        // The small installation and its repositories.
        const QString oldPackages = m_work + QStringLiteral("/packages/small-1.0.0");
        writePackage(oldPackages, Package, QStringLiteral("1.0.0"), smallFiles(1), QString(),
                     clientScript(m_clientName));
        writePackage(oldPackages, Runtime, QStringLiteral("1.0.0"), runtimeFiles(1), QString(), QString());
        install(oldPackages, QStringLiteral("small/old"));

        const QString update = m_work + QStringLiteral("/packages/update");
        writePackage(update, Package, QStringLiteral("2.0.0"), smallFiles(2), QString(),
                     clientScript(m_clientName));
        writePackage(update, Runtime, QStringLiteral("1.0.0"), runtimeFiles(1), QString(), QString());
        repository(update, QStringLiteral("update"));

        const QString forced = m_work + QStringLiteral("/packages/forced");
        writePackage(forced, Package, QStringLiteral("2.0.0"), smallFiles(2), QString(),
                     clientScript(m_clientName));
        writePackage(forced, Runtime, QStringLiteral("1.1.0"), runtimeFiles(2),
                     QStringLiteral("    <ForcedUpdate>true</ForcedUpdate>\n"), QString());
        repository(forced, QStringLiteral("forced"));

        // An archive that the repository's metadata names but that is not there.
        copyTree(m_data + QStringLiteral("/repositories/update"),
                 m_data + QStringLiteral("/repositories/missing-archive"));
        const QString missing = m_data + QStringLiteral("/repositories/missing-archive/")
                + Package + QStringLiteral("/2.0.0plugins.7z");
        if (!QFile::remove(missing))
            fail(QStringLiteral("no archive %1 to remove").arg(missing));

        // 2.0.0 whose client cannot start.
        copyTree(m_data + QStringLiteral("/repositories/update"),
                 m_data + QStringLiteral("/repositories/corrupt-archive"));
        corruptKeepingChecksum(m_data + QStringLiteral("/repositories/corrupt-archive/") + Package
                               + QStringLiteral("/2.0.0content.7z"));
        for (const QString &mode : { QStringLiteral("fails"), QStringLiteral("crashes") }) {
            const QString packages = m_work + QStringLiteral("/packages/start-") + mode;
            Files files = smallFiles(2);
            files.insert(QStringLiteral("fake-client-start"),
                         { mode == QLatin1String("fails") ? "fail" : "crash" });
            writePackage(packages, Package, QStringLiteral("2.0.0"), files, QString(),
                         clientScript(m_clientName));
            writePackage(packages, Runtime, QStringLiteral("1.0.0"), runtimeFiles(1), QString(), QString());
            repository(packages, QStringLiteral("start-") + mode);
        }

        reference(QStringLiteral("small/old"), QStringLiteral("small/new"), QStringLiteral("update"), { 0 });
        reference(QStringLiteral("small/old"), QStringLiteral("small/forced-new"), QStringLiteral("forced"),
                  { 6, 0 });

        // The larger variant, for kills in the middle of the tool's work.
        const QString largeOld = m_work + QStringLiteral("/packages/large-1.0.0");
        writePackage(largeOld, Package, QStringLiteral("1.0.0"), largeFiles(1), QString(),
                     clientScript(m_clientName));
        writePackage(largeOld, Runtime, QStringLiteral("1.0.0"), runtimeFiles(1), QString(), QString());
        install(largeOld, QStringLiteral("large/old"));
        const QString large = m_work + QStringLiteral("/packages/large");
        writePackage(large, Package, QStringLiteral("2.0.0"), largeFiles(2), QString(),
                     clientScript(m_clientName));
        writePackage(large, Runtime, QStringLiteral("1.0.0"), runtimeFiles(1), QString(), QString());
        repository(large, QStringLiteral("large"));
        reference(QStringLiteral("large/old"), QStringLiteral("large/new"), QStringLiteral("large"), { 0 });
    }

private:
    QString bin(const QString &program) const { return m_ifw + QStringLiteral("/bin/") + program; }

    // Version 1 and 2 of the client package: 2 changes lib/core.dat, removes lib/removed.dat and
    // docs/, adds lib/added.dat and plugins/, and makes bin/helper.sh executable.
    Files smallFiles(int version) const
    {
        Files files;
        files.insert(m_clientName, { m_client, true });
        files.insert(QStringLiteral("lib/core.dat"), { randomBytes(100 + version, 64 * 1024) });
        files.insert(QStringLiteral("lib/keep.dat"), { randomBytes(200, 16 * 1024) });
        files.insert(QStringLiteral("bin/helper.sh"), { "#!/bin/sh\nexit 0\n", version == 2 });
        files.insert(QStringLiteral("translations/ru.qm"), { "перевод" });
        if (version == 1) {
            files.insert(QStringLiteral("lib/removed.dat"), { randomBytes(300, 4096) });
            files.insert(QStringLiteral("docs/guide.txt"), { "guide" });
            files.insert(QStringLiteral("docs/русский.txt"), { "руководство" });
        } else {
            files.insert(QStringLiteral("lib/added.dat"), { randomBytes(400, 8192) });
            files.insert(QStringLiteral("plugins/voice.so"), { randomBytes(500, 32 * 1024) });
        }
        return files;
    }

    static Files runtimeFiles(int version)
    {
        Files files;
        files.insert(QStringLiteral("runtime/libmurmur.so.1"), { randomBytes(600 + version, 8192) });
        if (version == 2)
            files.insert(QStringLiteral("runtime/codecs.dat"), { randomBytes(700, 4096) });
        return files;
    }

    // About 2,000 small files in 40 directories and some MiB of incompressible bytes. Version 2
    // changes every third file and the blobs, removes every seventh file and adds 100.
    Files largeFiles(int version) const
    {
        Files files;
        files.insert(m_clientName, { m_client, true });
        for (int i = 0; i < LargeFiles; ++i) {
            if (version == 2 && i % 7 == 3)
                continue;
            const bool changed = version == 2 && i % 3 == 0;
            files.insert(QStringLiteral("data/d%1/file-%2.dat").arg(i % 40, 2, 10, QLatin1Char('0')).arg(i, 4, 10, QLatin1Char('0')),
                         { randomBytes(10000 + i * 2 + (changed ? 1 : 0), 256 + i % 1800) });
        }
        if (version == 2) {
            for (int i = 0; i < 100; ++i)
                files.insert(QStringLiteral("added/file-%1.dat").arg(i), { randomBytes(20000 + i, 1024) });
        }
        for (int i = 0; i < LargeBlobs; ++i)
            files.insert(QStringLiteral("blobs/blob-%1.bin").arg(i), { randomBytes(30000 + i * 10 + version, LargeBlobBytes) });
        return files;
    }

    void install(const QString &packages, const QString &target)
    {
        const QString installer = m_work + QStringLiteral("/installer-") + QFileInfo(packages).fileName();
        runOrFail(bin(QStringLiteral("binarycreator")),
                  { QStringLiteral("--offline-only"), QStringLiteral("-c"), m_work + QStringLiteral("/config/config.xml"),
                    QStringLiteral("-p"), packages, installer },
                  m_work, m_home, m_log);
        runOrFail(installer,
                  { QStringLiteral("--root"), m_data + QLatin1Char('/') + target, QStringLiteral("--accept-licenses"),
                    QStringLiteral("--default-answer"), QStringLiteral("--confirm-command"), QStringLiteral("install") },
                  m_work, m_home, m_log);
        checkVersion(target, QStringLiteral("1.0.0"));
    }

    // Garbles the compressed stream past the archive's header and writes the archive's new SHA-1
    // into its .sha1, which is all the tool checks before it unpacks.
    static void corruptKeepingChecksum(const QString &archive)
    {
        QByteArray bytes = fileContent(archive);
        if (bytes.size() < 4096)
            fail(QStringLiteral("%1 is too small to corrupt").arg(archive));
        for (qsizetype i = 100; i < bytes.size() - 2000; ++i)
            bytes[i] = char(uchar(bytes.at(i)) * 7 + 13);
        writeFile(archive, bytes);
        writeFile(archive + QStringLiteral(".sha1"),
                  QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
    }

    void repository(const QString &packages, const QString &name)
    {
        runOrFail(bin(QStringLiteral("repogen")),
                  { QStringLiteral("-p"), packages, m_data + QStringLiteral("/repositories/") + name },
                  m_work, m_home, m_log);
    }

    // What the maintenance tool itself makes of a copy of the installation, run as the updater
    // runs it, with the exit code of each run.
    void reference(const QString &from, const QString &to, const QString &repository,
                   const QList<int> &exitCodes)
    {
        const QString target = m_data + QLatin1Char('/') + to;
        copyTree(m_data + QLatin1Char('/') + from, target);
        const QString url = QUrl::fromLocalFile(m_data + QStringLiteral("/repositories/") + repository).toString();
        for (int expected : exitCodes) {
            QTemporaryDir cache(m_work + QStringLiteral("/cache-XXXXXX"));
            const int code = run(target + QStringLiteral("/maintenancetool"),
                                 { QStringLiteral("--cache-path"), cache.path(), QStringLiteral("--set-temp-repository"), url,
                                   QStringLiteral("--default-answer"), QStringLiteral("--accept-licenses"),
                                   QStringLiteral("--confirm-command"), QStringLiteral("update") },
                                 target, m_home, m_log);
            if (code != expected)
                fail(QStringLiteral("the tool updating %1 from %2 exited with %3, not %4 (see %5)")
                             .arg(to, repository).arg(code).arg(expected).arg(m_log));
        }
        checkVersion(to, QStringLiteral("2.0.0"));
    }

    void checkVersion(const QString &installation, const QString &version)
    {
        const QByteArray components = fileContent(m_data + QLatin1Char('/') + installation + QStringLiteral("/components.xml"));
        if (!components.contains("<Name>" + Package.toUtf8() + "</Name>")
            || !components.contains("<Version>" + version.toUtf8() + "</Version>"))
            fail(QStringLiteral("%1 does not record %2 %3").arg(installation, Package, version));
    }

    QString m_ifw;
    QString m_data;
    QString m_work;
    QString m_home;
    QString m_log;
    QByteArray m_client;
    QString m_clientName;
};

QByteArray key(const QStringList &files)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
            fail(QStringLiteral("cannot read %1").arg(path));
        hash.addData(QByteArrayView("\0", 1));
    }
    return hash.result().toHex().left(16);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 4)
        fail(QStringLiteral("usage: ifw_data <IFW directory> <client program> <output directory>"));
    const QString ifw = arguments.at(1);
    const QString client = arguments.at(2);
    const QString output = arguments.at(3);

    const QString dataKey = QString::fromLatin1(key({ QCoreApplication::applicationFilePath(), client,
                                                      ifw + QStringLiteral("/bin/installerbase"),
                                                      ifw + QStringLiteral("/bin/binarycreator"),
                                                      ifw + QStringLiteral("/bin/repogen") }));
    if (!QDir().mkpath(output))
        fail(QStringLiteral("cannot create %1").arg(output));
    QLockFile lock(output + QStringLiteral("/.lock"));
    lock.setStaleLockTime(0);
    if (!lock.lock())
        fail(QStringLiteral("cannot lock %1").arg(lock.fileName()));

    const QString data = output + QLatin1Char('/') + dataKey;
    if (!QFileInfo::exists(data + QStringLiteral("/.complete"))) {
        // Older keys' data, and what an interrupted run left.
        const QStringList entries = QDir(output).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        for (const QString &entry : entries)
            QDir(output + QLatin1Char('/') + entry).removeRecursively();
        QTemporaryDir work(output + QStringLiteral("/.work-XXXXXX"));
        if (!work.isValid() || !QDir().mkpath(data))
            fail(QStringLiteral("cannot create the data directory in %1").arg(output));
        Maker(ifw, client, data, work.path()).make();
        writeFile(data + QStringLiteral("/.complete"), dataKey.toUtf8());
    }
    std::fputs(qPrintable(data + QLatin1Char('\n')), stdout);
    return 0;
}
