#pragma once

class QWidget;

namespace qor_loader {

// TERM, HUP and INT close `window` as its window manager would: what follows is
// the window's own close handling. The handler only writes a byte to a
// pipe; the close itself runs in the user-interface thread's event loop.
// Call once, from that thread, before the loop runs.
void closeOnSignals(QWidget *window);

} // namespace qor_loader
