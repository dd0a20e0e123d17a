// Windows part of UpdateTermination. A GUI program learns of the session's end from
// WM_QUERYENDSESSION and WM_ENDSESSION, which reach every top-level window, so a native event
// filter sees them; the system may end the process as soon as WM_ENDSESSION has been answered, so
// that answer waits in an event loop of its own until the run has quit. A console, when the
// updater has one, reports Ctrl+C, its closing, the log-off and the shutdown on a thread of the
// system's; that thread waits until this object is destroyed, at the very end of main, since the
// process ends when it returns.
#include "update_termination.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMutex>

#include <windows.h>

namespace {

// The console's thread asks while the GUI thread may be destroying the object.
QBasicMutex s_instanceMutex;
UpdateTermination *s_instance = nullptr;
HANDLE s_ended = nullptr;

void request()
{
    const QMutexLocker locker(&s_instanceMutex);
    if (s_instance != nullptr)
        QMetaObject::invokeMethod(s_instance, &UpdateTermination::requested, Qt::QueuedConnection);
}

BOOL WINAPI onConsoleEvent(DWORD)
{
    request();
    WaitForSingleObject(s_ended, INFINITE);
    return TRUE;
}

class SessionFilter : public QAbstractNativeEventFilter
{
public:
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "windows_generic_MSG")
            return false;
        const MSG *msg = static_cast<const MSG *>(message);
        if (msg->message == WM_QUERYENDSESSION) {
            request();
        } else if (msg->message == WM_ENDSESSION && msg->wParam != FALSE && !m_waiting) {
            // Every top-level window gets the message; the first one waits for all.
            m_waiting = true;
            request();
            QEventLoop loop;
            loop.exec();
        }
        // Qt's own handling answers the system.
        return false;
    }

private:
    bool m_waiting = false;
};

} // namespace

struct UpdateTermination::Private
{
    SessionFilter filter;
    bool active = false;
};

UpdateTermination::UpdateTermination(QObject *parent) : QObject(parent), d(std::make_unique<Private>())
{
    if (s_instance != nullptr)
        return;
    s_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (s_ended == nullptr)
        return;
    s_instance = this;
    d->active = true;
    QCoreApplication::instance()->installNativeEventFilter(&d->filter);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

UpdateTermination::~UpdateTermination()
{
    if (!d->active)
        return;
    QCoreApplication::instance()->removeNativeEventFilter(&d->filter);
    // The handler stays registered: a console event from now on waits no more and ends the
    // process, which is ending anyway.
    {
        const QMutexLocker locker(&s_instanceMutex);
        s_instance = nullptr;
    }
    SetEvent(s_ended);
}
