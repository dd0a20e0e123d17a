#ifndef UPDATE_LOCATION_H
#define UPDATE_LOCATION_H

#include <QString>

namespace UpdateLocation {

// The system temporary directory, or, when that lies inside installDir, its nearest ancestor
// outside it: where the updater's own files go, so that nothing of the update rolls them back.
// Paths are compared canonically and without regard to letter case. Empty when every directory
// up to the root lies inside.
QString outsideInstallation(const QString &installDir);

// Whether foldedPath is foldedDir or lies below it; both are case-folded canonical paths.
bool liesInside(const QString &foldedPath, const QString &foldedDir);

} // namespace UpdateLocation

#endif // UPDATE_LOCATION_H
