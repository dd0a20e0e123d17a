#ifndef UPDATE_SPACE_H
#define UPDATE_SPACE_H

#include <QString>

// Whether a backup fits where it goes: the free space of a directory's file system, what a copy
// of an installation takes there, and the text that tells the user. The platform parts are
// update_space_posix.cpp and update_space_win.cpp.
namespace UpdateSpace {

struct Volume
{
    qint64 freeBytes = -1;   // what this user may still write; -1 when it cannot be asked
    qint64 blockSize = 4096; // the unit a file's size is rounded up to
};

// The file system that holds dir, as it is now.
bool query(const QString &dir, Volume &volume);

// What a copy takes on a volume: each file rounded up to whole blocks, a block for each other
// entry (a directory; a link, which may need one for its target), the manifest's line for each
// entry, and a fixed allowance for the rest.
class Estimate
{
public:
    explicit Estimate(qint64 blockSize);
    void addFile(qint64 size, qsizetype pathLength);
    void addOther(qsizetype pathLength); // a directory, a link
    qint64 bytes() const;
    // Of those, the manifest's share.
    qint64 manifestBytes() const { return m_manifestBytes + m_blockSize; }

private:
    qint64 m_blockSize;
    qint64 m_bytes = 0;
    qint64 m_manifestBytes = 0;
};

// "Недостаточно места для резервной копии в %1: нужно %2, свободно %3." with dir in the system's
// form and the sizes as the Russian user reads them.
QString shortageText(const QString &dir, qint64 needed, qint64 free);

} // namespace UpdateSpace

#endif // UPDATE_SPACE_H
