#pragma once
// Whole reads and writes on file descriptors, retried on EINTR; failures
// become MediaError naming `name`.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace pelora::media {

// A pipe or socket: read as it arrives, written as it is made, never sought.
inline bool isPipe(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

inline void writeAll(int fd, const void* data, std::size_t n, const std::string& name) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw MediaError(aboutOutput(name, std::string("cannot write: ") + std::strerror(errno)));
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Reads fd to its end, handing each piece to sink(const char*, std::size_t).
template <class Sink>
void readAll(int fd, const std::string& name, Sink&& sink) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t r = ::read(fd, buffer.data(), buffer.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw MediaError(about(name, std::string("cannot read: ") + std::strerror(errno)));
        if (r == 0) return;
        sink(buffer.data(), static_cast<std::size_t>(r));
    }
}

}  // namespace pelora::media

namespace pelora::media {

// Descriptors 0-2 that were closed when the run started. They are opened on
// /dev/null first thing, so that no file the run opens takes their place.
inline bool closedAtStart[3] = {false, false, false};

inline void openClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        closedAtStart[fd] = true;
        const int opened = ::open("/dev/null", O_RDWR);  // the lowest free number: fd itself
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

// Two paths of one existing file (the same name, or a link); never "-".
inline bool sameFile(const std::string& a, const std::string& b) {
    if (a == "-" || b == "-") return false;
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The descriptor a path such as /dev/stdout or /proc/self/fd/3 stands for;
// -1 for other paths, -2 for another process's descriptors.
inline int descriptorPath(const std::string& path) {
    static const std::pair<const char*, int> named[] = {{"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}};
    for (const auto& [name, fd] : named) {
        if (path == name) return fd;
    }
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
        if (path.starts_with(prefix)) {
            const std::string number = path.substr(std::strlen(prefix));
            if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos && number.size() < 9) {
                return std::stoi(number);
            }
        }
    }
    if (path.starts_with("/proc/") && path.find("/fd/") != std::string::npos) return -2;
    return -1;
}

}  // namespace pelora::media

namespace pelora::media {

// An input as named on the command line, open for reading: standard input
// for "-", else the file (never a folder), with what fstat says of it.
struct OpenedInput {
    int fd = -1;
    bool owned = false;  // opened here: the caller closes it
    struct stat status {};
};

// Throws MediaError with the reason the input cannot be read.
inline OpenedInput openInput(const std::string& path) {
    OpenedInput input;
    if (path == "-") {
        if (closedAtStart[STDIN_FILENO]) throw MediaError("standard input is closed");
        input.fd = STDIN_FILENO;
    } else {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) throw MediaError(about(path, std::strerror(errno)));
        if (S_ISDIR(st.st_mode)) throw MediaError(about(path, "is a directory, not an audio file"));
        input.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (input.fd < 0) throw MediaError(about(path, std::strerror(errno)));
        input.owned = true;
    }
    if (fstat(input.fd, &input.status) != 0) {
        const int error = errno;
        if (input.owned) ::close(input.fd);
        throw MediaError(about(path, std::strerror(error)));
    }
    return input;
}

}  // namespace pelora::media
