#pragma once

#include <string>

// A per-user named lock held until the process ends (see README.md).
namespace named_mutex {

// Takes the lock `name` (a plain name: no '/'). False when another process
// of this user holds it, or when the lock cannot be made. Needs no Qt
// object, so it can run before the application object exists. Taking a name
// this process already holds fails too.
bool acquire(const std::string& name);

// Folder that holds the lock files; created (0700) when missing. Empty when
// it cannot be made safely.
std::string lockFolder();

}  // namespace named_mutex
