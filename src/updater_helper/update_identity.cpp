/*
 * Hashes a directory's volume and index into its key; birth stays out, so a directory made anew
 * with both numbers reused gets the same key.
 */
#include "update_identity.h"

#include <QByteArray>
#include <QCryptographicHash>

QString UpdateIdentity::key(const QString &dir, QString &error)
{
    Numbers found;
    return numbers(dir, found, error) ? keyOf(found.volume, found.index) : QString();
}

QString UpdateIdentity::keyOf(quint64 volume, quint64 index)
{
    const QByteArray text = QByteArrayLiteral("Quorvanta installation ") + QByteArray::number(volume)
            + ' ' + QByteArray::number(index);
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}
