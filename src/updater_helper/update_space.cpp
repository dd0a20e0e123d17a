#include "update_space.h"

#include <QDir>
#include <QLocale>

namespace {

// A manifest line holds the entry's path, percent-encoded (up to three bytes for one), and about
// a hundred bytes of type, mode, owner, size, times and identity.
constexpr qint64 ManifestLineBytes = 160;
constexpr qint64 EncodedPathFactor = 3;
// The backup's own files beside the copies (the attributes list, the lock, the journal and the
// log lines of the run) and the directory blocks of the backup's top levels.
constexpr qint64 FixedAllowance = 1 << 20;

} // namespace

namespace UpdateSpace {

Estimate::Estimate(qint64 blockSize) : m_blockSize(qMax<qint64>(1, blockSize)) { }

void Estimate::addFile(qint64 size, qsizetype pathLength)
{
    m_bytes += (qMax<qint64>(0, size) + m_blockSize - 1) / m_blockSize * m_blockSize;
    m_manifestBytes += ManifestLineBytes + EncodedPathFactor * pathLength;
}

void Estimate::addOther(qsizetype pathLength)
{
    m_bytes += m_blockSize;
    m_manifestBytes += ManifestLineBytes + EncodedPathFactor * pathLength;
}

qint64 Estimate::bytes() const
{
    return m_bytes + manifestBytes() + FixedAllowance;
}

QString shortageText(const QString &dir, qint64 needed, qint64 free)
{
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    const auto shown = [&russian](qint64 bytes) {
        return russian.formattedDataSize(qMax<qint64>(0, bytes), 1, QLocale::DataSizeTraditionalFormat);
    };
    return QStringLiteral("Недостаточно места для резервной копии в %1: нужно %2, свободно %3.")
            .arg(QDir::toNativeSeparators(dir), shown(needed), shown(free));
}

} // namespace UpdateSpace
