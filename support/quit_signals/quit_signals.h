#pragma once

#include <functional>

class QObject;

namespace quit_signals {

// TERM, HUP and INT (a kill, a session's end, Ctrl+C) become a call of
// `onQuit(signal)` in `context`'s thread, from its event loop, so a program
// ends by its own orderly path instead of being cut off. The handler only
// writes the signal's number to a pipe. Call once per process, from the
// thread whose loop runs `context`, before that loop runs.
void install(QObject* context, std::function<void(int signal)> onQuit);

}  // namespace quit_signals
