#ifndef UPDATE_BACKUP_POSIX_H
#define UPDATE_BACKUP_POSIX_H

#include <QtGlobal>

// The byte copy of the POSIX part, on its own so that both of its ways can be tested.
namespace UpdateBackupPosix {

enum class CopyMethod { Kernel, Chunks };

// Copies everything from the offset of in to its end to the offset of out. Kernel copies in the
// kernel and falls back to chunks where the file systems cannot; Chunks never uses the kernel copy.
// With a size of 0 or more, the copy stops after that many bytes, and fewer is a failure; the
// caller checks by the source's status that it did not grow meanwhile.
bool copyData(int in, int out, CopyMethod method, qint64 size = -1);

} // namespace UpdateBackupPosix

#endif // UPDATE_BACKUP_POSIX_H
