#ifndef UPDATE_DIALOG_TEXT_H
#define UPDATE_DIALOG_TEXT_H

#include <QCoreApplication>
#include <QString>

// The window's texts, which the run shows through it; tr() in a run's unit would be that class's.
inline QString dialogTr(const char *text)
{
    return QCoreApplication::translate("QDialog", text);
}

#endif // UPDATE_DIALOG_TEXT_H
