#ifndef UPDATE_INSTALLATION_H
#define UPDATE_INSTALLATION_H

#include <QString>

namespace UpdateInstallation {

// Whether the maintenance tool's "components.xml" in installDir records exactly expectedVersion
// for the client package. Every problem with the file answers false, and so does anything at the
// name but a regular file of at most 4 MiB (a link, a FIFO, a device, a directory).
bool matchesVersion(const QString &installDir, const QString &expectedVersion);

// The client package's version as that file records it; empty on every problem matchesVersion
// answers false for, and when the record names no version.
QString installedVersion(const QString &installDir);

} // namespace UpdateInstallation

#endif // UPDATE_INSTALLATION_H
