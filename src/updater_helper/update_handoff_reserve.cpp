/*
 * Fills a private file next to the handoff file with real bytes and deletes it when the space is
 * wanted. create() stores the path only after the bytes are flushed and the file is closed, so a
 * non-empty m_path means a whole reserve, and release(), which the destructor also runs, acts on
 * nothing else.
 */
#include "update_handoff_reserve.h"

#include "update_file.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

UpdateHandoffReserve::~UpdateHandoffReserve()
{
    release();
}

namespace {
const QString ReserveInfix = QStringLiteral(".reserve-");
// The length of the random part that UpdateFile::createPrivate puts for XXXXXX.
constexpr int RandomLength = 6;
} // namespace

bool UpdateHandoffReserve::isReserveName(const QString &handoffFile, const QString &name)
{
    const QString prefix = QFileInfo(handoffFile).fileName() + ReserveInfix;
    return name.size() == prefix.size() + RandomLength && name.startsWith(prefix);
}

bool UpdateHandoffReserve::create(const QString &handoffFile, QString &error)
{
    release();
    QFile file;
    QString path;
    if (!UpdateFile::createPrivate(file, handoffFile + ReserveInfix + QStringLiteral("XXXXXX"), path)) {
        error = QStringLiteral("the reserve beside %1 could not be created").arg(handoffFile);
        return false;
    }
    // Written, not just sized: a sparse file would hold no room at all.
    const QByteArray block(64 * 1024, '\0');
    qint64 written = 0;
    // Four blocks of 64 KiB make up the 256 KiB; a short write ends the loop with written below
    // Size.
    while (written < Size && file.write(block) == block.size())
        written += block.size();
    const bool whole = written >= Size && file.flush();
    if (!whole) {
        error = file.errorString();
        file.close();
        QFile::remove(path);
        return false;
    }
    file.close();
    m_path = path;
    return true;
}

bool UpdateHandoffReserve::release()
{
    if (m_path.isEmpty())
        return false;
    QFile::remove(m_path);
    m_path.clear();
    return true;
}
