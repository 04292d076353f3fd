#pragma once
// Whole reads and writes on file descriptors, retried on EINTR; failures
// become CliError naming `name`.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "errors.hpp"

namespace pelora_cli {

inline void writeAll(int fd, const void* data, std::size_t n, const std::string& name) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw CliError(about(name, std::string("cannot write: ") + std::strerror(errno)));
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
        if (r < 0) throw CliError(about(name, std::string("cannot read: ") + std::strerror(errno)));
        if (r == 0) return;
        sink(buffer.data(), static_cast<std::size_t>(r));
    }
}

}  // namespace pelora_cli
