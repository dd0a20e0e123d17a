/*
 * Finds a directory outside the installation by climbing from a starting place, one parent at a
 * time, until liesInside answers false. Letter case is folded only for the comparison, so the
 * result keeps its own. A start that need not exist goes through resolvedPath first, since a
 * canonical path exists only for what is on disk.
 */
#include "update_location.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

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

QString UpdateLocation::outsideInstallation(const QString &installDir, const QString &start)
{
    const QString foldedInstallDir = QFileInfo(installDir).canonicalFilePath().toCaseFolded();
    QString candidate = resolvedPath(start);
    while (liesInside(candidate.toCaseFolded(), foldedInstallDir)) {
        const QString parent = QFileInfo(candidate).absolutePath();
        // The root is its own parent; without this test the loop would never end there.
        if (parent == candidate)
            return QString();
        candidate = parent;
    }
    return candidate;
}

QString UpdateLocation::resolvedPath(const QString &path)
{
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing;
    for (;;) {
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (!canonical.isEmpty()) {
            missing.prepend(canonical);
            return QDir::cleanPath(missing.join(QLatin1Char('/')));
        }
        const QString parent = QFileInfo(existing).absolutePath();
        if (parent == existing)
            return QDir::cleanPath(path);
        // With /a/link pointing to /b, /a/link/x/y collects y, then x, and becomes /b/x/y.
        missing.prepend(QFileInfo(existing).fileName());
        existing = parent;
    }
}

bool UpdateLocation::liesInside(const QString &foldedPath, const QString &foldedDir)
{
    // A missing installation contains nothing.
    if (foldedDir.isEmpty())
        return false;
    // The root's canonical path already ends in "/": every directory lies inside it.
    const QString prefix = foldedDir.endsWith(QLatin1Char('/')) ? foldedDir
                                                                 : foldedDir + QLatin1Char('/');
    // The slash in prefix keeps /opt/app2 from counting as inside /opt/app.
    return foldedPath == foldedDir || foldedPath.startsWith(prefix);
}
