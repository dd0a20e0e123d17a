#include "update_tool_stage.h"

#include <QCoreApplication>

namespace {

// A line longer than this is no stage line; the rest of it is skipped up to its end.
constexpr qsizetype LineLimit = 4096;

QString tr(const char *text)
{
    return QCoreApplication::translate("QDialog", text);
}

// What follows marker in line, without the blanks and dots that close the sentence.
QString after(const QString &line, qsizetype at, const QString &marker)
{
    QString rest = line.mid(at + marker.size()).trimmed();
    while (rest.endsWith(QLatin1Char('.')))
        rest.chop(1);
    return rest.trimmed();
}

} // namespace

QString UpdateToolStage::textFor(const QByteArray &line)
{
    const QString text = QString::fromUtf8(line).trimmed();
    if (text.contains(QLatin1String("Downloading packages...")))
        return tr("Загрузка пакетов...");
    if (text.contains(QLatin1String("Removing deselected components...")))
        return tr("Удаление старой версии...");
    if (text.contains(QLatin1String("Preparing to unpack components...")))
        return tr("Распаковка...");

    const QString archive = QStringLiteral("Downloading archive \"");
    qsizetype at = text.indexOf(archive);
    if (at >= 0) {
        const qsizetype start = at + archive.size();
        const qsizetype end = text.indexOf(QLatin1Char('"'), start);
        if (end > start)
            return tr("Загрузка: %1").arg(text.mid(start, end - start));
        return QString();
    }
    const QString installing = QStringLiteral("Installing component ");
    at = text.indexOf(installing);
    if (at >= 0) {
        const QString name = after(text, at, installing);
        if (!name.isEmpty())
            return tr("Установка компонента %1...").arg(name);
    }
    return QString();
}

bool UpdateToolStage::feed(const QByteArray &data)
{
    const QString before = m_text;
    qsizetype start = 0;
    for (;;) {
        qsizetype end = start;
        while (end < data.size() && data.at(end) != '\n' && data.at(end) != '\r')
            ++end;
        if (end == data.size()) {
            if (!m_skipping)
                m_partial += data.mid(start);
            // Without a line end in sight it is not a line of the tool's stages; the rest of it
            // is skipped.
            if (m_partial.size() > LineLimit) {
                m_partial.clear();
                m_skipping = true;
            }
            break;
        }
        if (!m_skipping) {
            const QString text = textFor(m_partial + data.mid(start, end - start));
            if (!text.isEmpty())
                m_text = text;
        }
        m_partial.clear();
        m_skipping = false;
        start = end + 1;
    }
    return m_text != before;
}
