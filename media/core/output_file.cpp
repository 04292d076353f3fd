#include "core/output_file.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "core/descriptors.hpp"
#include "core/temp_file.hpp"

namespace pelora::media {
namespace {

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Outputs are written back 2 MiB at a time; replaced files of less stay cached.
constexpr off_t kWriteBackStep = off_t{2} << 20;

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Read once, at load: from /proc where the kernel shows it, else by setting
// it and back, which is safe only while the process is still one thread
// (other threads' files would be created meanwhile under a mask of 0).
const mode_t creationMask = [] {
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found) return static_cast<mode_t>(mask & 0777);
    }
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

// The file written in place is read too, to keep a copy of it: opened
// again for both where the user may read it (else the copy is refused).
int readableToo(int writeOnly, const std::string& path) {
    const int both = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (both < 0) return writeOnly;
    close(writeOnly);
    return both;
}

// Writes n bytes at offset `at`; false with errno set when it cannot.
bool writeAt(int fd, const char* data, std::size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = pwrite(fd, data, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
        at += w;
    }
    return true;
}

// Copies `n` bytes from offset `at` of `from` to the same offset of `to`.
bool copyAt(int from, int to, off_t at, off_t n) {
    std::vector<char> buffer(1 << 16);
    while (n > 0) {
        const ssize_t r = pread(from, buffer.data(), static_cast<std::size_t>(std::min<off_t>(n, 1 << 16)), at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = EIO;  // shorter than it was a moment ago
            return false;
        }
        if (!writeAt(to, buffer.data(), static_cast<std::size_t>(r), at)) return false;
        at += r;
        n -= r;
    }
    return true;
}

// Room for `size` bytes in the file, so that writing them cannot fail for
// want of space or of the size limit; errno set when there is none.
bool reserve(int fd, off_t size, const struct stat& now) {
    rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(size) > limit.rlim_cur) {
        errno = EFBIG;
        return false;
    }
    if (size == 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
    // A filesystem that allocates nothing ahead: its free space must do.
    struct statvfs fs {};
    const off_t held = now.st_blocks * 512;
    if (size <= held || fstatvfs(fd, &fs) != 0) return true;
    if (static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < static_cast<unsigned long long>(size - held)) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

}  // namespace

OutputFile::OutputFile(const std::string& path, bool quiet) : path_(path) {
    guardAgainstSignals();
    const int descriptor = path == "-" ? STDOUT_FILENO : descriptorPath(path);
    if (descriptor >= 0 && descriptor <= 2 && closedAtStart[descriptor]) {
        throw MediaError((path == "-" ? "" : path + ": ") + "standard output is closed; nothing could be written");
    }
    if (path == "-") {
        openCopy(STDOUT_FILENO, false, false);
        return;
    }
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) throw MediaError(aboutOutput(path, "is a directory"));
    if (descriptor != -1 || (exists && !S_ISREG(st.st_mode))) {
        // A device, FIFO, socket or descriptor: written to, never replaced.
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) throw MediaError(aboutOutput(path, failure("cannot open")));
        struct stat opened {};
        const bool regular = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
        if (regular) fd = readableToo(fd, path);
        openCopy(fd, true, regular);
        return;
    }
    target_ = followLinks(path);
    folder_ = folderOf(target_);
    // Refused as sox and cp refuse it, rather than replaced behind the mode's back.
    if (exists && access(target_.c_str(), W_OK) != 0) throw MediaError(aboutOutput(path, failure("cannot write")));
    fd_ = openPendingFile(folder_, named_);
    if (fd_ < 0) {
        const bool folderLocked = errno == EACCES || errno == EPERM || errno == EROFS;
        if (!exists || !folderLocked) throw MediaError(aboutOutput(path, failure("cannot create")));
        int fd = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) throw MediaError(aboutOutput(path, failure("cannot write")));
        fd = readableToo(fd, target_);
        if (!quiet) {
            std::fprintf(stderr, "pelora: note: %s: the folder is not writable; writing the file in place\n",
                         path.c_str());
        }
        openCopy(fd, true, true);
        return;
    }
    replacing_ = exists;
    replacedBytes_ = exists ? st.st_size : 0;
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
        throw MediaError(about(spoolFolder(), failure("cannot create a spool file")));
    }
}

OutputFile::~OutputFile() {
    if (dropper_.joinable()) dropper_.join();
    if (fd_ >= 0) close(fd_);
    if (ownDestination_ && destination_ >= 0) close(destination_);
    if (!committed_ && !named_.empty()) unlink(named_.c_str());
    setPendingTemporary("");
}

// A file that cannot be replaced is rewritten only once the room for the
// new one is reserved and a copy of the old one kept, which is put back if
// the rewrite fails. Its first bytes are zeroed first and written last, so
// that a rewrite cut short (a power cut, SIGKILL) leaves a file that no
// reader takes for whole.
void OutputFile::rewriteInPlace() {
    struct stat spool {}, old {};
    if (fstat(fd_, &spool) != 0 || fstat(destination_, &old) != 0) {
        throw MediaError(aboutOutput(path_, failure("cannot write")));
    }
    const off_t size = spool.st_size, oldSize = old.st_size;
    if (!reserve(destination_, size, old)) {
        throw MediaError(aboutOutput(path_, failure("cannot write the file in place") + "; it is as it was"));
    }
    const int backup = openAnonymousFile(spoolFolder());
    if (backup < 0) {
        throw MediaError(about(spoolFolder(), failure("cannot keep a copy of " + path_ + " while it is rewritten in place")) +
                       "; it is as it was");
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closeBackup{backup};
    if (!copyAt(destination_, backup, 0, oldSize)) {
        throw MediaError(aboutOutput(path_, failure("cannot keep a copy of the old file while it is rewritten in place")) +
                       "; it is as it was");
    }
    constexpr off_t kHead = 4096;
    const off_t head = std::min(size, kHead);
    const std::vector<char> zeros(static_cast<std::size_t>(head), 0);
    if (writeAt(destination_, zeros.data(), zeros.size(), 0) && copyAt(fd_, destination_, head, size - head) &&
        ftruncate(destination_, size) == 0 && fdatasync(destination_) == 0 && copyAt(fd_, destination_, 0, head) &&
        fdatasync(destination_) == 0) {
        return;
    }
    const std::string reason = failure("cannot write");
    const bool restored = copyAt(backup, destination_, 0, oldSize) && ftruncate(destination_, oldSize) == 0 &&
                          fdatasync(destination_) == 0;
    throw MediaError(aboutOutput(path_, reason + (restored ? "; the old file is put back as it was"
                                                         : "; the old file could not be put back (" +
                                                               std::string(std::strerror(errno)) +
                                                               ") and is left incomplete")));
}

void OutputFile::dropReplacedFromCache(const std::string& input) {
    if (!replacing_ || replacedBytes_ < kWriteBackStep || dropper_.joinable() || sameFile(input, target_)) return;
    // The rename frees the old file's pages, and the process waits while it
    // does: dropped from the cache on a thread of their own, they are freed
    // beside the conversion. The file stays as it is on the disk.
    try {
        dropper_ = std::thread([target = target_] {
            if (const int old = open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); old >= 0) {
                posix_fadvise(old, 0, 0, POSIX_FADV_DONTNEED);
                close(old);
            }
        });
    } catch (const std::system_error&) {
        // No thread to spare: the rename frees them.
    }
}

// Renaming over a file, ext4 writes the new one out first (its guard against
// a crash leaving the name on a file not yet written), and the rename waits
// for the lot; started as the file grows, that work overlaps the conversion.
void OutputFile::writeBackSoFar() {
    if (!replacing_ || fd_ < 0) return;
    struct stat st {};
    if (fstat(fd_, &st) != 0 || st.st_size - writtenBack_ < kWriteBackStep) return;
    // Only a head start: what it does not write now, the rename writes.
    sync_file_range(fd_, writtenBack_, st.st_size - writtenBack_, SYNC_FILE_RANGE_WRITE);
    writtenBack_ = st.st_size;
}

void OutputFile::commit() {
    if (destination_ >= 0) {
        if (truncateDestination_) {
            rewriteInPlace();
        } else {
            if (lseek(fd_, 0, SEEK_SET) < 0) throw MediaError(aboutOutput(path_, std::strerror(errno)));
            readAll(fd_, path_, [this](const char* data, std::size_t n) { writeAll(destination_, data, n, path_); });
        }
        if (ownDestination_) {
            const int fd = destination_;
            destination_ = -1;
            if (close(fd) != 0) throw MediaError(aboutOutput(path_, failure("cannot write")));
        }
        committed_ = true;
        return;
    }
    if (dropper_.joinable()) dropper_.join();
    // A new file is linked under its name at once, one change to the folder
    // instead of two; a name taken meanwhile is replaced by a rename.
    struct stat made {};
    if (named_.empty() && !replacing_ && fstat(fd_, &made) == 0 && linkTemporary(fd_, target_)) {
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0) {
            const std::string reason = failure("cannot write");
            // Named before its last write was known to be safe: the name goes again.
            struct stat there {};
            if (lstat(target_.c_str(), &there) == 0 && there.st_dev == made.st_dev && there.st_ino == made.st_ino) {
                unlink(target_.c_str());
            }
            throw MediaError(aboutOutput(path_, reason));
        }
        committed_ = true;
        return;
    }
    if (!nameTemporary(fd_, folder_, named_)) throw MediaError(aboutOutput(path_, failure("cannot create")));
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) throw MediaError(aboutOutput(path_, failure("cannot write")));
    if (rename(named_.c_str(), target_.c_str()) != 0) {
        throw MediaError(aboutOutput(path_, failure("cannot rename the finished output into place")));
    }
    committed_ = true;
    setPendingTemporary("");
}

}  // namespace pelora::media
