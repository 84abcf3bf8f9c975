#pragma once

#include <QString>

// Asks the X window `window` on `display` to close as a window manager does
// for its close button or Alt+F4: a WM_PROTOCOLS message carrying
// WM_DELETE_WINDOW. False when the display cannot be opened or the message
// not sent.
bool sendWindowManagerClose(const QString &display, quint64 window);
