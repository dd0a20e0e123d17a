#include "update_backup_manifest.h"

#include "update_file.h"

#include <QFile>
#include <QSaveFile>

namespace {

const QByteArray Header = QByteArrayLiteral("Quorvanta-update-backup 1");
const QByteArray RootKey = QByteArrayLiteral("root ");
const QByteArray EndKey = QByteArrayLiteral("end ");
// The installation directory itself; no entry below it can have this name.
const QByteArray RootPath = QByteArrayLiteral(".");

constexpr qsizetype FieldsWithoutTarget = 11;
// Room for the header and a root of any length a system allows, percent-encoded.
constexpr qint64 HeadSize = 65536;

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

QByteArray encoded(const QByteArray &bytes)
{
    return bytes.toPercentEncoding("/");
}

// A relative path that stays below the root: no empty, "." or ".." part, no NUL.
bool isRelative(const QByteArray &path)
{
    if (path.contains('\0'))
        return false;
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

bool parse(const QByteArray &text, UpdateBackupEntry &entry)
{
    const QList<QByteArray> fields = text.split(' ');
    UpdateBackupStatus &s = entry.status;
    if (fields.size() < FieldsWithoutTarget || !typeOf(fields.at(0), s.type))
        return false;
    const bool isLink = s.type == UpdateBackupStatus::Link;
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
    if (s.mode > 07777 || s.size < 0)
        return false;

    const QByteArray &path = fields.at(10);
    if (path == RootPath) {
        entry.path.clear();
    } else {
        entry.path = QByteArray::fromPercentEncoding(path);
        if (!isRelative(entry.path))
            return false;
    }
    entry.target = isLink ? QByteArray::fromPercentEncoding(fields.at(11)) : QByteArray();
    return !isLink || !entry.target.isEmpty();
}

} // namespace

bool UpdateBackupManifest::write(const QString &fileName, const QString &root,
                                 const QList<UpdateBackupEntry> &entries)
{
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    bool ok = file.write(Header + '\n' + RootKey + encoded(root.toUtf8()) + '\n') > 0;
    for (const UpdateBackupEntry &entry : entries) {
        if (!ok)
            break;
        const QByteArray text = line(entry);
        ok = file.write(text) == text.size();
    }
    const QByteArray end = EndKey + QByteArray::number(entries.size()) + '\n';
    // commit() does not notice a final flush that wrote only part of the buffer.
    ok = ok && file.write(end) == end.size() && file.flush();
    if (!ok) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool UpdateBackupManifest::read(const QString &fileName, QString &root,
                                QList<UpdateBackupEntry> &entries)
{
    entries.clear();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    if (file.readLine().chopped(1) != Header)
        return false;
    const QByteArray rootLine = file.readLine();
    if (!rootLine.startsWith(RootKey) || !rootLine.endsWith('\n'))
        return false;
    root = QString::fromUtf8(QByteArray::fromPercentEncoding(rootLine.mid(RootKey.size()).chopped(1)));

    while (!file.atEnd()) {
        QByteArray text = file.readLine();
        if (!text.endsWith('\n'))
            return false;
        text.chop(1);
        if (text.startsWith(EndKey)) {
            bool ok = false;
            const qsizetype count = text.mid(EndKey.size()).toLongLong(&ok);
            // Nothing may follow the count.
            return ok && count == entries.size() && !entries.isEmpty() && file.atEnd()
                    && file.error() == QFileDevice::NoError;
        }
        UpdateBackupEntry entry;
        if (!parse(text, entry))
            return false;
        if (entries.isEmpty() != entry.path.isEmpty())
            return false;
        if (entry.path.isEmpty() && entry.status.type != UpdateBackupStatus::Directory)
            return false;
        entries.append(entry);
    }
    return false;
}

bool UpdateBackupManifest::readRoot(const QString &fileName, QString &root)
{
    QByteArray head;
    QString error;
    if (!UpdateFile::readRecordStart(fileName, HeadSize, head, error))
        return false;
    const QByteArray start = Header + '\n' + RootKey;
    const qsizetype end = head.indexOf('\n', start.size());
    if (!head.startsWith(start) || end < 0)
        return false;
    root = QString::fromUtf8(QByteArray::fromPercentEncoding(head.mid(start.size(), end - start.size())));
    return !root.isEmpty();
}
