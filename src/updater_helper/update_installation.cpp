#include "update_installation.h"

bool UpdateInstallation::matchesVersion(const QString &installDir, const QString &expectedVersion)
{
    // TODO(probes issue): not built yet.
    Q_UNUSED(installDir);
    Q_UNUSED(expectedVersion);
    return false;
}
