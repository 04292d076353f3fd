#pragma once
// Temporary files that no signal can leave behind: unnamed (O_TMPFILE) where
// the filesystem allows, else named, short, and unlinked at once or
// removed by the signal guard.

#include <string>

namespace pelora::media {

// The folder for spool files: $TMPDIR, else /tmp.
std::string spoolFolder();

// An unnamed read-write file in `folder`, for data that never gets a name.
// Returns -1 with errno set on failure.
int openAnonymousFile(const std::string& folder);

// A file in `folder` to be named later by nameTemporary(): unnamed where
// the filesystem allows (`named` stays empty), else created under a short
// name (returned in `named`, and registered with the signal guard).
// Returns -1 with errno set on failure.
int openPendingFile(const std::string& folder, std::string& named);

// Gives a pending unnamed file the name `path` if no file has it yet;
// false with errno set otherwise (EEXIST when the name is taken).
bool linkTemporary(int fd, const std::string& path);

// Gives a pending unnamed file the short name `named` (in `folder`), so that
// it can be renamed into place. Returns false with errno set on failure.
bool nameTemporary(int fd, const std::string& folder, std::string& named);

// Removes the registered temporary file if a terminating signal arrives;
// signals the caller ignored stay ignored. Idempotent.
void guardAgainstSignals();
// A function the signal guard calls, before the process ends, to say what
// the run had done (async-signal-safe calls only); nullptr for none.
void setSignalNote(void (*note)());
// The temporary file the signal guard removes ("" for none), one for each
// thread (a batch converts several files at once).
void setPendingTemporary(const std::string& path);

}  // namespace pelora::media
