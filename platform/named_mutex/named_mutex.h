#pragma once

#include <string>

// A named lock of this user and this installation, held until the process
// ends (see README.md).
namespace named_mutex {

// Takes the lock `name` (a plain name: no '/'). False when another process
// of this user and installation holds it, or when the lock cannot be made.
// The environment plays no part (another session, TMPDIR or runtime folder
// meets the same lock). Needs no Qt object, so it can run before the
// application object exists. Taking a name this process already holds
// fails too. When the lock cannot be made (a folder the user cannot write,
// a lock file of another user), *why says so; held by another, it is empty.
// With waitForEndingMs, a holder that has said it is ending (ending()) is
// waited for, up to that long: its lock is taken as soon as it is let go.
// A holder that has not said so, or takes it back (serving()), is not
// waited for. *stillEnding, when given, tells whether the wait ended with
// the holder still ending and holding the lock.
bool acquire(const std::string& name, std::string* why = nullptr, int waitForEndingMs = 0,
             bool* stillEnding = nullptr);

// The holder of `name` (this process) is ending: a taker that waits for an
// ending holder takes the lock once this process has gone. The lock itself
// is kept until then.
void ending(const std::string& name);
// The holder takes back its ending: it serves again, and a taker waiting
// for it leaves.
void serving(const std::string& name);

// The installation: the folder of the running program, which holds the
// lock files. Empty when it cannot be read.
std::string lockFolder();

}  // namespace named_mutex
