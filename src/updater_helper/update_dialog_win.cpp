// Windows part of the update window. The temporary directory is the user's own there, so the log
// is opened plainly.
#include "update_dialog.h"

bool UpdateDialog::openLogFile()
{
    return m_logFile.open(QIODevice::WriteOnly | QIODevice::Truncate);
}
