// The installed-version check against package records shaped like the maintenance tool's own.
#include "update_installation.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// Several rows derive their names from this exact spelling by adding blanks, a suffix or an
// element, so changing it changes them too. The row with other letter case spells its name out and
// has to be changed by hand.
const QByteArray Client = "com.trelvinox.murmurnet";

// One package record as the maintenance tool writes it. Name and version go in as raw markup so
// that a row can break them; a null version leaves the Version child out.
QByteArray package(const QByteArray &name, const QByteArray &version)
{
    QByteArray record = "    <Package>\n"
                        "        <Name>" + name + "</Name>\n"
                        "        <Title>Quorvanta</Title>\n"
                        "        <Description>Quorvanta client</Description>\n"
                        "        <Virtual>false</Virtual>\n"
                        "        <SortingPriority>100</SortingPriority>\n";
    // Null and empty differ here: QByteArray() leaves the child out, while "" is empty but not
    // null and writes <Version></Version>. Two separate rows depend on this.
    if (!version.isNull())
        record += "        <Version>" + version + "</Version>\n";
    record += "        <LastUpdateDate>2024-03-01</LastUpdateDate>\n"
              "        <InstallDate>2024-03-02</InstallDate>\n"
              "        <Size>48213504</Size>\n"
              "        <Checkable>true</Checkable>\n"
              "        <Licenses>\n"
              "            <License name=\"Quorvanta EULA\" file=\"eula.txt\"/>\n"
              "        </Licenses>\n"
              "        <Dependencies></Dependencies>\n"
              "    </Package>\n";
    return record;
}

// A whole "components.xml": the given records between unrelated packages, one of whose names
// begins with the client's and whose version differs from every row's.
QByteArray components(const QByteArrayList &records)
{
    // The first neighbour's name is a prefix of the client's, the last one extends it and follows
    // every given record. A lookup by prefix that keeps the last hit would therefore read 9.9.9.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Packages>\n"
           "    <ApplicationName>Quorvanta</ApplicationName>\n"
           "    <ApplicationVersion>1.2.3</ApplicationVersion>\n"
           + package("com.trelvinox", "7.7.7") + records.join()
           + package(Client + ".codecs", "9.9.9") + "</Packages>\n";
}

// Grows a document to exactly size bytes with a comment before the root's end tag.
QByteArray paddedTo(const QByteArray &document, qsizetype size)
{
    const QByteArray end = "</Packages>\n";
    // sizeof counts the terminating NUL, so the empty comment takes 8 - 1 = 7 bytes. A document of
    // 2000 bytes grown to 4194304 needs a fill of 4192297. The end tag is taken off and put back,
    // so it does not count.
    const qsizetype fill = size - document.size() - qsizetype(sizeof("<!---->") - 1);
    Q_ASSERT(document.endsWith(end) && fill >= 0);
    // The filler has no hyphens because XML forbids "--" inside a comment, and the padded document
    // must stay well-formed.
    return document.chopped(end.size()) + "<!--" + QByteArray(fill, 'x') + "-->" + end;
}

} // namespace

// Every row runs the same steps: put an entry of the row's layout at components.xml in a new
// directory, then compare the answer for that directory and the expected version.
class TestUpdateInstallation : public QObject
{
    Q_OBJECT

public:
    enum class Layout { File, FileWithSlashedDir, Missing, Directory, Fifo, Link };
    // Q_ENUM also registers the type with the meta-type system, which addColumn<Layout>() needs.
    Q_ENUM(Layout)

private slots:
    void matchesVersion_data();
    void matchesVersion();
};

void TestUpdateInstallation::matchesVersion_data()
{
    QTest::addColumn<Layout>("layout");
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("matches");

    const QByteArray installed = components({package(Client, "1.2.3")});
    // Values are streamed in the order of the columns above. The typed parameters turn the
    // literals into the QByteArray and QString that the columns hold.
    const auto row = [](const char *name, const QByteArray &document, const QString &expected,
                        bool matches, Layout layout = Layout::File) {
        QTest::newRow(name) << layout << document << expected << matches;
    };

    row("equal", installed, "1.2.3", true);
    row("different", installed, "1.2.4", false);
    // A missing part does not count as zero: 1.2 and 1.2.0 are different versions, whichever side
    // is shorter.
    row("installed shorter", components({package(Client, "1.2")}), "1.2.0", false);
    row("expected shorter", components({package(Client, "1.2.0")}), "1.2", false);
    // The only row where differing texts match: parts compare as numbers, so 01 equals 1.
    row("leading zero", components({package(Client, "01.2.3")}), "1.2.3", true);
    row("installed suffix", components({package(Client, "1.2.3-beta")}), "1.2.3", false);
    row("expected suffix", installed, "1.2.3-beta", false);
    row("trailing blank", components({package(Client, "1.2.3 ")}), "1.2.3", false);
    row("trailing line feed", components({package(Client, "1.2.3\n")}), "1.2.3", false);
    row("trailing dot", components({package(Client, "1.2.")}), "1.2", false);
    row("leading blank", components({package(Client, " 1.2.3")}), "1.2.3", false);
    // QString::toInt() reads "+2" as 2, so converting the parts is not enough to refuse this one.
    row("signed part", components({package(Client, "1.+2.3")}), "1.2.3", false);
    row("expected latest", installed, "latest", false);
    row("expected empty", installed, "", false);
    // Both sides are the same text here, yet an empty version matches nothing.
    row("installed empty", components({package(Client, "")}), "", false);

    // This row fails if the first record is used. The next one swaps the records and fails if the
    // highest version is used.
    row("last wins, newer last", components({package(Client, "1.0"), package(Client, "2.0")}),
        "2.0", true);
    row("last wins, older last", components({package(Client, "2.0"), package(Client, "1.0")}),
        "2.0", false);
    // The last record decides even without a version; there is no falling back to the 1.2.3 before
    // it.
    row("later record without version",
        components({package(Client, "1.2.3"), package(Client, QByteArray())}), "1.2.3", false);
    row("identifier in other case", components({package("com.trelvinox.MurmurNet", "1.2.3")}),
        "1.2.3", false);
    row("identifier with blanks", components({package(" " + Client + " ", "1.2.3")}), "1.2.3",
        false);
    row("no client record", components({}), "1.2.3", false);
    row("version nested in another child",
        components({"    <Package><Name>" + Client + "</Name>"
                    "<Update><Version>1.2.3</Version></Update></Package>\n"}),
        "1.2.3", false);

    row("name containing an element", components({package(Client + "<b/>", "1.2.3")}), "1.2.3",
        false);
    // The first neighbour's name is shorter than the client's, so the inner search lands in the
    // client's own record. The cut falls just behind that record's end tag and line feed.
    const qsizetype recordEnd = installed.indexOf("</Package>", installed.indexOf(Client))
            + qsizetype(sizeof("</Package>\n") - 1);
    row("cut off after the record", installed.left(recordEnd), "1.2.3", false);
    // The client's record is whole and matches, but the mismatched tag after it makes the whole
    // document count for nothing.
    row("xml error after the record",
        components({package(Client, "1.2.3"),
                    "    <Package><Name>com.trelvinox.tools</Title></Package>\n"}),
        "1.2.3", false);

    // 4194304 is 4 * 1024 * 1024. This row and the next differ by one filler byte, which pins the
    // limit as inclusive.
    row("exactly 4 MiB", paddedTo(installed, 4194304), "1.2.3", true);
    row("one byte over 4 MiB", paddedTo(installed, 4194305), "1.2.3", false);

    row("no components.xml", QByteArray(), "1.2.3", false, Layout::Missing);
    row("components.xml is a directory", QByteArray(), "1.2.3", false, Layout::Directory);
    // Nobody writes into the FIFO: a plain open would wait for a writer for good.
    row("components.xml is a FIFO", QByteArray(), "1.2.3", false, Layout::Fifo);
    row("components.xml is a link to a matching record", installed, "1.2.3", false, Layout::Link);
    row("directory given with a trailing slash", installed, "1.2.3", true,
        Layout::FileWithSlashedDir);
}

void TestUpdateInstallation::matchesVersion()
{
    QFETCH(Layout, layout);
    QFETCH(QByteArray, document);
    QFETCH(QString, expected);
    QFETCH(bool, matches);

    QTemporaryDir installDir;
    QVERIFY2(installDir.isValid(), qPrintable(installDir.errorString()));
    const QString path = installDir.filePath("components.xml");
    if (layout == Layout::Directory) {
        QVERIFY(QDir().mkdir(path));
    } else if (layout == Layout::Fifo) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    } else if (layout != Layout::Missing) {
        // For a link the document goes to another name first, so the link's target is a regular
        // file that would match. The file closes at the end of this branch, which flushes it
        // before the check reads it.
        QFile file(layout == Layout::Link ? installDir.filePath("elsewhere.xml") : path);
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
        QCOMPARE(file.write(document), document.size());
        if (layout == Layout::Link)
            QVERIFY(QFile::link(file.fileName(), path));
    }

    const QString dir = installDir.path()
            + (layout == Layout::FileWithSlashedDir ? QStringLiteral("/") : QString());
    QCOMPARE(UpdateInstallation::matchesVersion(dir, expected), matches);
}

QTEST_GUILESS_MAIN(TestUpdateInstallation)
#include "tst_update_installation.moc"
