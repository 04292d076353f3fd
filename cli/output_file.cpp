#include "output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "errors.hpp"
#include "fd_io.hpp"
#include "temp_file.hpp"

namespace pelora_cli {
namespace {

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Read while the process is still one thread: reading it means setting it,
// which would race with threads that create files.
const mode_t creationMask = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}();

// The file a chain of symlinks leads to, existing or not.
std::string followLinks(std::string path) {
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = readlink(path.c_str(), target.data(), PATH_MAX);
        if (n <= 0) return path;
        const std::string link(target.data(), static_cast<std::size_t>(n));
        path = link.front() == '/' ? link : folderOf(path) + "/" + link;
    }
    return path;  // a loop: the open below reports it
}

}  // namespace

OutputFile::OutputFile(const std::string& path, bool quiet) : path_(path) {
    guardAgainstSignals();
    const int descriptor = path == "-" ? STDOUT_FILENO : descriptorPath(path);
    if (descriptor >= 0 && descriptor <= 2 && closedAtStart[descriptor]) {
        throw CliError((path == "-" ? "" : path + ": ") + "standard output is closed; nothing could be written");
    }
    if (path == "-") {
        openCopy(STDOUT_FILENO, false, false);
        return;
    }
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) throw CliError(aboutOutput(path, "is a directory"));
    if (descriptor != -1 || (exists && !S_ISREG(st.st_mode))) {
        // A device, FIFO, socket or descriptor: written to, never replaced.
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) throw CliError(aboutOutput(path, failure("cannot open")));
        struct stat opened {};
        openCopy(fd, true, fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode));
        return;
    }
    target_ = followLinks(path);
    folder_ = folderOf(target_);
    // Refused as sox and cp refuse it, rather than replaced behind the mode's back.
    if (exists && access(target_.c_str(), W_OK) != 0) throw CliError(aboutOutput(path, failure("cannot write")));
    fd_ = openPendingFile(folder_, named_);
    if (fd_ < 0) {
        const bool folderLocked = errno == EACCES || errno == EPERM || errno == EROFS;
        if (!exists || !folderLocked) throw CliError(aboutOutput(path, failure("cannot create")));
        const int fd = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) throw CliError(aboutOutput(path, failure("cannot write")));
        if (!quiet) {
            std::fprintf(stderr, "pelora: note: %s: the folder is not writable; writing the file in place\n",
                         path.c_str());
        }
        openCopy(fd, true, true);
        return;
    }
    if (exists) {
        // The replacement keeps what the user set on the old file.
        fchmod(fd_, st.st_mode & 07777);
        if (fchown(fd_, st.st_uid, st.st_gid) != 0 && fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0) {
            // Not allowed to give it away: it stays ours, as a plain create would be.
        }
        fchmod(fd_, st.st_mode & 07777);  // chown may have cleared set-id bits
    } else {
        // The temporary file is private; give it the mode a plain create would.
        fchmod(fd_, 0666 & ~creationMask);
    }
}

void OutputFile::openCopy(int destination, bool own, bool truncate) {
    destination_ = destination;
    ownDestination_ = own;
    truncateDestination_ = truncate;
    fd_ = openAnonymousFile(spoolFolder());
    if (fd_ < 0) {
        if (own) close(destination);
        throw CliError(about(spoolFolder(), failure("cannot create a spool file")));
    }
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) close(fd_);
    if (ownDestination_ && destination_ >= 0) close(destination_);
    if (!committed_ && !named_.empty()) unlink(named_.c_str());
    setPendingTemporary("");
}

void OutputFile::commit() {
    if (destination_ >= 0) {
        if (lseek(fd_, 0, SEEK_SET) < 0) throw CliError(aboutOutput(path_, std::strerror(errno)));
        if (truncateDestination_ && ftruncate(destination_, 0) != 0) {
            throw CliError(aboutOutput(path_, failure("cannot write")));
        }
        readAll(fd_, path_, [this](const char* data, std::size_t n) { writeAll(destination_, data, n, path_); });
        if (ownDestination_) {
            const int fd = destination_;
            destination_ = -1;
            if (close(fd) != 0) throw CliError(aboutOutput(path_, failure("cannot write")));
        }
        committed_ = true;
        return;
    }
    if (!nameTemporary(fd_, folder_, named_)) throw CliError(aboutOutput(path_, failure("cannot create")));
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) throw CliError(aboutOutput(path_, failure("cannot write")));
    if (rename(named_.c_str(), target_.c_str()) != 0) {
        throw CliError(aboutOutput(path_, failure("cannot rename the finished output into place")));
    }
    committed_ = true;
    setPendingTemporary("");
}

}  // namespace pelora_cli
