// POSIX part of UpdateSpace: statvfs, whose f_bavail leaves out the blocks reserved for root,
// so the figure is what this user may write (root may write a little more).
#include "update_space.h"

#include <QFile>

#include <sys/statvfs.h>

namespace UpdateSpace {

bool query(const QString &dir, Volume &volume)
{
    struct statvfs st;
    if (::statvfs(QFile::encodeName(dir).constData(), &st) != 0)
        return false;
    const qint64 unit = st.f_frsize > 0 ? qint64(st.f_frsize) : qint64(st.f_bsize);
    volume.freeBytes = qint64(st.f_bavail) * unit;
    volume.blockSize = unit > 0 ? unit : 4096;
    return true;
}

} // namespace UpdateSpace
