#ifndef UPDATE_TOOL_STAGE_H
#define UPDATE_TOOL_STAGE_H

#include <QByteArray>
#include <QString>

// Where the maintenance tool is, as its output lines tell: the window's detail line during the
// tool run. The output arrives in pieces that need not end at a line; a line it does not know
// leaves the stage as it was.
class UpdateToolStage
{
public:
    // Takes the next piece of output; true when the stage text changed.
    bool feed(const QByteArray &data);
    QString text() const { return m_text; }

    // The text for one whole line, empty for a line that names no stage.
    static QString textFor(const QByteArray &line);

private:
    QByteArray m_partial;
    bool m_skipping = false; // within a line too long to be one
    QString m_text;
};

#endif // UPDATE_TOOL_STAGE_H
