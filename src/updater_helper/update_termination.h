#ifndef UPDATE_TERMINATION_H
#define UPDATE_TERMINATION_H

#include <QObject>

#include <memory>

// Turns the system's requests to end the updater into the signal requested(), delivered on the GUI
// thread through the event loop: SIGTERM, SIGINT and SIGHUP on POSIX (update_termination_posix.cpp);
// the end of the session and the console's control events on Windows (update_termination_win.cpp).
// Only one object may exist at a time; it is meant to live in main, around the update window.
//
// On Windows the session, or the console's closing, ends the process once the request has been
// answered; so the answer waits until the run has ended (the event loop has been told to quit) or,
// for a console event, until this object is destroyed.
class UpdateTermination : public QObject
{
    Q_OBJECT

public:
    explicit UpdateTermination(QObject *parent = nullptr);
    ~UpdateTermination() override;

signals:
    void requested();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

#endif // UPDATE_TERMINATION_H
