#ifndef UPDATE_LOCATION_H
#define UPDATE_LOCATION_H

#include <QString>

namespace UpdateLocation {

// The system temporary directory, or, when that lies inside installDir, its nearest ancestor
// outside it: where the updater's own files go, so that nothing of the update rolls them back.
// Paths are compared canonically and without regard to letter case. Empty when every directory
// up to the root lies inside.
QString outsideInstallation(const QString &installDir);

// The same for a place that need not exist yet: start itself when it lies outside installDir,
// otherwise its nearest ancestor that does; empty when every directory up to the root lies inside.
QString outsideInstallation(const QString &installDir, const QString &start);

// path made absolute, its existing part resolved canonically (links, "." and "..") and the rest,
// which does not exist yet, appended as written.
QString resolvedPath(const QString &path);

// Whether foldedPath is foldedDir or lies below it; both are case-folded canonical paths.
bool liesInside(const QString &foldedPath, const QString &foldedDir);

} // namespace UpdateLocation

#endif // UPDATE_LOCATION_H
