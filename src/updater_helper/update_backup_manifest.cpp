/*
 * Stores a backup's record as two text files, one line per entry in the manifest and one per
 * extended attribute beside it, and reads them back. Both use the same frame: writeCounted puts a
 * first line with the count and longest line before the content and an end line after it, and
 * readCounted checks all of these. Between frame and caller, line() and parse() turn an entry into
 * text and back. An attribute names its entry by position in the manifest, so the two files belong
 * together and the order of entries must not change between them.
 */
#include "update_backup_manifest.h"

#include "update_file.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace {

const QString ManifestName = QStringLiteral("manifest");
const QString AttributesName = QStringLiteral("attributes");
// readCounted joins the first two fields of the first line and compares them with this, so a
// header must be two words with one space between.
const QByteArray Header = QByteArrayLiteral("Quorvanta-update-backup 2");
const QByteArray AttributesHeader = QByteArrayLiteral("Quorvanta-update-attributes 1");
const QByteArray RootKey = QByteArrayLiteral("root ");
const QByteArray TimeKey = QByteArrayLiteral("time ");
const QByteArray EndKey = QByteArrayLiteral("end ");
// The installation directory itself; no entry below it can have this name.
const QByteArray RootPath = QByteArrayLiteral(".");

// The type letter, nine numbers and the path; a link adds its target as a twelfth field.
constexpr qsizetype FieldsWithoutTarget = 11;
// Room for the header and a root of any length a system allows, percent-encoded.
constexpr qint64 HeadSize = 65536;

// Whatever is neither directory nor link becomes 'f', which typeOf reads back as File, so a new
// type needs a letter in both functions.
char typeLetter(UpdateBackupStatus::Type type)
{
    switch (type) {
    case UpdateBackupStatus::Directory:
        return 'd';
    case UpdateBackupStatus::Link:
        return 'l';
    default:
        return 'f';
    }
}

bool typeOf(const QByteArray &letter, UpdateBackupStatus::Type &type)
{
    if (letter == "d")
        type = UpdateBackupStatus::Directory;
    else if (letter == "l")
        type = UpdateBackupStatus::Link;
    else if (letter == "f")
        type = UpdateBackupStatus::File;
    else
        return false;
    return true;
}

// Leaves no space or newline in the result, which is what lets a record be split at spaces and a
// file at newlines: "a b/c" becomes "a%20b/c".
QByteArray encoded(const QByteArray &bytes)
{
    return bytes.toPercentEncoding("/");
}

// A relative path that stays below the root: no empty, "." or ".." part, no NUL.
bool isRelative(const QByteArray &path)
{
    if (path.contains('\0'))
        return false;
    // An absolute path, a doubled or trailing slash and the empty path all yield an empty part:
    // "/etc" splits into "" and "etc".
    for (const QByteArray &part : path.split('/')) {
        if (part.isEmpty() || part == "." || part == "..")
            return false;
    }
    return true;
}

QByteArray line(const UpdateBackupEntry &entry)
{
    const UpdateBackupStatus &s = entry.status;
    QByteArray text;
    text += typeLetter(s.type);
    // Octal, as parse() expects: permissions rwxr-xr-x are written as 755.
    text += ' ' + QByteArray::number(s.mode, 8);
    text += ' ' + QByteArray::number(s.owner);
    text += ' ' + QByteArray::number(s.group);
    text += ' ' + QByteArray::number(s.size);
    text += ' ' + QByteArray::number(s.modified);
    text += ' ' + QByteArray::number(s.identity.volume);
    text += ' ' + QByteArray::number(s.identity.index);
    text += ' ' + QByteArray::number(s.identity.modified);
    text += ' ' + QByteArray::number(s.identity.changed);
    text += ' ' + (entry.path.isEmpty() ? RootPath : encoded(entry.path));
    if (s.type == UpdateBackupStatus::Link)
        text += ' ' + encoded(entry.target);
    text += '\n';
    return text;
}

// On false the entry may be partly filled, so the caller must discard it.
bool parse(const QByteArray &text, UpdateBackupEntry &entry)
{
    const QList<QByteArray> fields = text.split(' ');
    UpdateBackupStatus &s = entry.status;
    if (fields.size() < FieldsWithoutTarget || !typeOf(fields.at(0), s.type))
        return false;
    const bool isLink = s.type == UpdateBackupStatus::Link;
    // split() keeps empty fields, so a doubled or trailing space changes the count and the line is
    // refused.
    if (fields.size() != FieldsWithoutTarget + (isLink ? 1 : 0))
        return false;

    bool ok[9];
    s.mode = fields.at(1).toUInt(&ok[0], 8);
    s.owner = fields.at(2).toUInt(&ok[1]);
    s.group = fields.at(3).toUInt(&ok[2]);
    s.size = fields.at(4).toLongLong(&ok[3]);
    s.modified = fields.at(5).toLongLong(&ok[4]);
    s.identity.volume = fields.at(6).toULongLong(&ok[5]);
    s.identity.index = fields.at(7).toULongLong(&ok[6]);
    s.identity.modified = fields.at(8).toLongLong(&ok[7]);
    s.identity.changed = fields.at(9).toLongLong(&ok[8]);
    for (bool fieldOk : ok) {
        if (!fieldOk)
            return false;
    }
    // Only the permission, set-id and sticky bits may be present, no file type bits.
    if (s.mode > 07777 || s.size < 0)
        return false;

    const QByteArray &path = fields.at(10);
    if (path == RootPath) {
        entry.path.clear();
    } else {
        entry.path = QByteArray::fromPercentEncoding(path);
        // Checked after decoding, because "%2E%2E" turns into ".." and "%2F" into a separator only
        // then.
        if (!isRelative(entry.path))
            return false;
    }
    entry.target = isLink ? QByteArray::fromPercentEncoding(fields.at(11)) : QByteArray();
    return !isLink || !entry.target.isEmpty();
}

// A file of lines between a counting first line and "end COUNT", written whole or not at all.
bool writeCounted(const QString &fileName, const QByteArray &header, const QList<QByteArray> &lines)
{
    qsizetype longest = 0;
    for (const QByteArray &text : lines)
        longest = qMax(longest, text.size());
    // readCounted refuses a longer line, so such a record could be written but never read back.
    if (longest > UpdateBackupManifest::MaxLineLength)
        return false;
    QSaveFile file(fileName);
    // Permissions are narrowed before the first byte is written, so the content is at no time
    // readable by other users.
    if (!file.open(QIODevice::WriteOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        return false;
    }
    const QByteArray count = QByteArray::number(lines.size());
    // For three lines, the longest of 40 bytes without its newline, the header is followed by " 3
    // 40".
    const QByteArray first = header + ' ' + count + ' ' + QByteArray::number(longest) + '\n';
    bool ok = file.write(first) == first.size();
    for (const QByteArray &text : lines) {
        if (!ok)
            break;
        ok = file.write(text) == text.size() && file.write("\n", 1) == 1;
    }
    const QByteArray end = EndKey + count + '\n';
    // commit() does not notice a final flush that wrote only part of the buffer.
    ok = ok && file.write(end) == end.size() && file.flush();
    if (!ok) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// Reads what writeCounted wrote. The file must be no larger than its first line allows, no line
// longer, and it is read no further than its size when it was opened: a planted FIFO, a link, a
// file of another user or one that grows costs nothing.
bool readCounted(const QString &fileName, const QByteArray &header, QList<QByteArray> &lines)
{
    lines.clear();
    QFile file;
    if (!UpdateFile::openOwnForReading(file, fileName))
        return false;
    const qint64 size = file.size();
    // 64 bytes leave room for both numbers; a longer first line comes back without its newline and
    // is refused below.
    const QByteArray first = file.readLine(header.size() + 64);
    const QList<QByteArray> fields = first.chopped(first.endsWith('\n') ? 1 : 0).split(' ');
    if (!first.endsWith('\n') || fields.size() != 4 || fields.at(0) + ' ' + fields.at(1) != header)
        return false;
    bool countOk = false;
    bool longestOk = false;
    const qint64 count = fields.at(2).toLongLong(&countOk);
    const qint64 longest = fields.at(3).toLongLong(&longestOk);
    // Both numbers come from the file, so they are bounded before they are multiplied below.
    if (!countOk || !longestOk || count < 0 || longest < 0
        || longest > UpdateBackupManifest::MaxLineLength || count > (qint64(1) << 40)) {
        return false;
    }
    const QByteArray end = EndKey + fields.at(2);
    // An upper bound only, as lines may be shorter. With a first line of 30 bytes, two lines of at
    // most 10 and "end 2", it is 30 + 2 * 11 + 5 + 1 = 58.
    if (size > first.size() + count * (longest + 1) + end.size() + 1)
        return false;
    qint64 read = first.size();
    for (;;) {
        // At the end of the file this returns an empty array, which has no newline, so a file cut
        // short ends the loop with false.
        QByteArray text = file.readLine(qMax<qint64>(longest, end.size()) + 2);
        read += text.size();
        if (!text.endsWith('\n') || read > size || file.error() != QFileDevice::NoError)
            return false;
        text.chop(1);
        // Position decides, not content: after count lines the next must be the end line and the
        // file must stop there. With a count of 0 that is the very next line.
        if (lines.size() == count)
            return text == end && read == size;
        if (text.size() > longest)
            return false;
        lines.append(text);
    }
}

} // namespace

bool UpdateBackupManifest::write(const QString &backupDir, const QString &root, qint64 time,
                                 const QList<UpdateBackupEntry> &entries)
{
    QList<QByteArray> attributes;
    // These two lines come first and are included in the count, so entry i stands at line i + 2.
    QList<QByteArray> lines{ RootKey + encoded(root.toUtf8()), TimeKey + QByteArray::number(time) };
    lines.reserve(entries.size() + 2);
    for (qsizetype i = 0; i < entries.size(); ++i) {
        lines.append(line(entries.at(i)).chopped(1));
        for (const auto &attribute : entries.at(i).attributes) {
            // Attribute "user.note" with value "a b" on the fifth entry gives "4 user.note a%20b".
            // An empty value leaves a trailing space, which still splits into three fields.
            attributes.append(QByteArray::number(i) + ' ' + encoded(attribute.first) + ' '
                              + encoded(attribute.second));
        }
    }
    const QDir dir(backupDir);
    // The attributes go first, so that a failure there leaves no new manifest pointing to
    // attributes that were not stored.
    return writeCounted(dir.filePath(AttributesName), AttributesHeader, attributes)
            && writeCounted(dir.filePath(ManifestName), Header, lines);
}

// On failure entries is empty, but root and time may already have been overwritten.
bool UpdateBackupManifest::read(const QString &backupDir, QString &root, qint64 &time,
                                QList<UpdateBackupEntry> &entries)
{
    entries.clear();
    const QDir dir(backupDir);
    QList<QByteArray> lines;
    // Root, time and the entry of the installation directory itself are the least a manifest
    // holds.
    if (!readCounted(dir.filePath(ManifestName), Header, lines) || lines.size() < 3
        || !lines.at(0).startsWith(RootKey) || !lines.at(1).startsWith(TimeKey)) {
        return false;
    }
    root = QString::fromUtf8(QByteArray::fromPercentEncoding(lines.at(0).mid(RootKey.size())));
    bool timeOk = false;
    time = lines.at(1).mid(TimeKey.size()).toLongLong(&timeOk);
    if (!timeOk)
        return false;
    QList<UpdateBackupEntry> read;
    for (qsizetype i = 2; i < lines.size(); ++i) {
        UpdateBackupEntry entry;
        if (!parse(lines.at(i), entry))
            return false;
        // The installation directory must be the first entry and must not occur again.
        if (read.isEmpty() != entry.path.isEmpty())
            return false;
        if (entry.path.isEmpty() && entry.status.type != UpdateBackupStatus::Directory)
            return false;
        read.append(entry);
    }

    QList<QByteArray> attributes;
    if (!readCounted(dir.filePath(AttributesName), AttributesHeader, attributes))
        return false;
    for (const QByteArray &text : std::as_const(attributes)) {
        const QList<QByteArray> fields = text.split(' ');
        bool indexOk = false;
        const qsizetype index = fields.value(0).toLongLong(&indexOk);
        // The index must fall within the entries just read, and a name is required while a value
        // may be empty.
        if (fields.size() != 3 || !indexOk || index < 0 || index >= read.size() || fields.at(1).isEmpty())
            return false;
        read[index].attributes.append({ QByteArray::fromPercentEncoding(fields.at(1)),
                                        QByteArray::fromPercentEncoding(fields.at(2)) });
    }
    entries = read;
    return true;
}

// Looks only at the first two lines, so true does not mean that the manifest is complete or that
// read() would accept it.
bool UpdateBackupManifest::readRoot(const QString &fileName, QString &root)
{
    QByteArray head;
    QString error;
    if (!UpdateFile::readRecordStart(fileName, HeadSize, head, error))
        return false;
    // The counting first line, then the root's.
    const qsizetype first = head.indexOf('\n');
    // The space after the header keeps a version such as 20 from passing as 2.
    if (!head.startsWith(Header + ' ') || first < 0 || head.mid(first + 1, RootKey.size()) != RootKey)
        return false;
    const qsizetype start = first + 1 + RootKey.size();
    const qsizetype end = head.indexOf('\n', start);
    // Without a newline the root may be cut off, and a shortened path could name another
    // directory.
    if (end < 0)
        return false;
    root = QString::fromUtf8(QByteArray::fromPercentEncoding(head.mid(start, end - start)));
    return !root.isEmpty();
}
