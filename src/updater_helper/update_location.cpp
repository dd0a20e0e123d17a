#include "update_location.h"

#include <QDir>
#include <QFileInfo>

QString UpdateLocation::outsideInstallation(const QString &installDir)
{
    const QString foldedInstallDir = QFileInfo(installDir).canonicalFilePath().toCaseFolded();
    QDir candidate(QDir::tempPath());
    while (liesInside(candidate.canonicalPath().toCaseFolded(), foldedInstallDir)) {
        if (!candidate.cdUp())
            return QString();
    }
    return candidate.path();
}

bool UpdateLocation::liesInside(const QString &foldedPath, const QString &foldedDir)
{
    // A missing installation contains nothing.
    if (foldedDir.isEmpty())
        return false;
    // The root's canonical path already ends in "/": every directory lies inside it.
    const QString prefix = foldedDir.endsWith(QLatin1Char('/')) ? foldedDir
                                                                 : foldedDir + QLatin1Char('/');
    return foldedPath == foldedDir || foldedPath.startsWith(prefix);
}
