// Windows part of UpdateSpace: GetDiskFreeSpaceExW gives what the caller may write (quotas
// included); the cluster, which a file's size is rounded up to, comes from the volume's root.
#include "update_space.h"

#include <QDir>

#include <windows.h>

#include <string>

namespace UpdateSpace {

bool query(const QString &dir, Volume &volume)
{
    const std::wstring path = QDir::toNativeSeparators(dir).toStdWString();
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr))
        return false;
    volume.freeBytes = qint64(available.QuadPart);
    wchar_t root[MAX_PATH + 1];
    DWORD sectorsPerCluster = 0;
    DWORD bytesPerSector = 0;
    DWORD freeClusters = 0;
    DWORD clusters = 0;
    if (GetVolumePathNameW(path.c_str(), root, MAX_PATH + 1)
        && GetDiskFreeSpaceW(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)
        && sectorsPerCluster > 0 && bytesPerSector > 0) {
        volume.blockSize = qint64(sectorsPerCluster) * bytesPerSector;
    }
    return true;
}

} // namespace UpdateSpace
