/*
 * Opens a connection of its own to the display, sends the window one WM_PROTOCOLS client message
 * naming WM_DELETE_WINDOW, waits for the server, then closes the connection.
 */
#include "window_manager_close.h"

// Kept apart: Xlib's macros (None, Status, Bool...) clash with Qt's names.
#include <X11/Xlib.h>

bool sendWindowManagerClose(const QString &display, quint64 window)
{
    ::Display *x = XOpenDisplay(display.toLocal8Bit().constData());
    if (!x)
        return false;
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(window);
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, X delivers the message to the client that created the window.
    const bool sent = XSendEvent(x, Window(window), False, NoEventMask, &event) != 0;
    XSync(x, False);
    XCloseDisplay(x);
    return sent;
}
