#ifndef UPDATE_HANDOFF_RESERVE_H
#define UPDATE_HANDOFF_RESERVE_H

#include <QString>

// Room on the handoff file's disk for the updater's last record: a file of its own beside the
// handoff file, holding enough bytes for the longest record, made once the client has handed
// over and removed at the end. When a record cannot be written (the disk filled while the tool
// ran), the reserve is freed and the record written again, so that a failure is never left
// reading as the client's "continue".
class UpdateHandoffReserve
{
public:
    // Longer than any record: the failure with its restore error and the log's path.
    static constexpr qint64 Size = 256 * 1024;

    UpdateHandoffReserve() = default;
    ~UpdateHandoffReserve();
    UpdateHandoffReserve(const UpdateHandoffReserve &) = delete;
    UpdateHandoffReserve &operator=(const UpdateHandoffReserve &) = delete;

    // False, with error saying why, when the reserve could not be made whole; nothing of it is
    // left then.
    bool create(const QString &handoffFile, QString &error);
    // Frees the room; true when there was a reserve to free.
    bool release();
    QString path() const { return m_path; }
    // Whether name, beside handoffFile, is a reserve of this naming: one that a killed run left
    // is swept once abandoned.
    static bool isReserveName(const QString &handoffFile, const QString &name);

private:
    QString m_path;
};

#endif // UPDATE_HANDOFF_RESERVE_H
