#include "update_installation.h"

#include "update_file.h"

#include <QFile>
#include <QVersionNumber>
#include <QXmlStreamReader>

#include <algorithm>

namespace {

// The maintenance tool's record of a few packages stays far below this; anything larger is not it.
constexpr qint64 MaximumFileSize = 0x400000;

// Qt 6.4's parser lets a blank or a plus sign precede every number, so it alone cannot tell
// " 1.2.3" from "1.2.3"; a version text is digits and dots only.
bool isVersionText(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(),
                       [](QChar c) { return c == u'.' || (c >= u'0' && c <= u'9'); });
}

// Null unless the whole text is a version.
QVersionNumber parseVersion(const QString &text)
{
    qsizetype suffixIndex = -1;
    const QVersionNumber version = QVersionNumber::fromString(text, &suffixIndex);
    if (suffixIndex != text.size() || !isVersionText(text))
        return {};
    return version;
}

} // namespace

QString UpdateInstallation::installedVersion(const QString &installDir)
{
    // The maintenance tool may leave anything at the name; a FIFO would block a plain open for good.
    QFile file;
    if (!UpdateFile::openForReading(file, installDir + QStringLiteral("/components.xml")))
        return QString();
    // One byte past the limit tells a file that is too large, also one that grew after opening.
    const QByteArray document = file.read(MaximumFileSize + 1);
    if (file.error() != QFileDevice::NoError || document.size() > MaximumFileSize)
        return QString();

    QXmlStreamReader reader(document);
    QString installedVersion;
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement() || reader.name() != u"Package")
            continue;

        QString name;
        QString version;
        while (reader.readNextStartElement()) {
            if (reader.name() == u"Name")
                name = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
            else if (reader.name() == u"Version")
                version = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
            else
                reader.skipCurrentElement();
        }
        if (name == u"com.trelvinox.murmurnet")
            installedVersion = version;
    }
    if (reader.hasError())
        return QString();
    return installedVersion;
}

bool UpdateInstallation::matchesVersion(const QString &installDir, const QString &expectedVersion)
{
    const QVersionNumber expected = parseVersion(expectedVersion);
    const QVersionNumber installed = parseVersion(installedVersion(installDir));
    return !expected.isNull() && !installed.isNull()
            && QVersionNumber::compare(expected, installed) == 0;
}
