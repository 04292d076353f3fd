#pragma once
// Output that appears whole or not at all, and never replaces what it should
// not. A regular file (or a new one) is written to a temporary file in its
// folder and linked under its name (a new file) or renamed over the old one
// only when complete, keeping the old file's mode and owner; symlinks lead
// to their target. Standard output, devices,
// FIFOs, descriptor paths, and files in folders the user cannot write to are
// instead spooled in $TMPDIR and copied to the destination when complete; a
// regular file so rewritten is left as it was when the rewrite fails.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <thread>

namespace pelora::media {

class OutputFile {
public:
    // Throws MediaError when the output cannot be written. Notes on stderr
    // (unless quiet) when it falls back to writing a file in place.
    OutputFile(const std::string& path, bool quiet);
    ~OutputFile();  // drops the temporary file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Where to write: a seekable temporary file.
    int fd() const { return fd_; }
    // Starts writing out to the disk what is written so far, when the output
    // replaces a file and enough has been written since the last call; any
    // thread that writes to fd() may call it, but only one at a time.
    void writeBackSoFar();
    // Drops from the cache, in the background, what is cached of the file
    // the output replaces, unless that file is `input` (which is being read).
    void dropReplacedFromCache(const std::string& input);
    // Makes the output visible: rename into place, or copy the spool over.
    void commit();

private:
    void openCopy(int destination, bool own, bool truncate);
    void rewriteInPlace();

    std::string path_;    // as given, for messages
    std::string target_;  // the file it lands in, symlinks followed
    std::string folder_;
    std::string named_;   // the temporary file's name once it has one
    bool replacing_ = false;  // a file had the target's name when the output began
    int fd_ = -1;
    int destination_ = -1;  // where a spool is copied; -1 when renaming
    bool ownDestination_ = false;
    bool truncateDestination_ = false;
    bool committed_ = false;
    off_t writtenBack_ = 0;
    off_t replacedBytes_ = 0;
    std::thread dropper_;
};

}  // namespace pelora::media
