#include "core/pipe_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/errors.hpp"

namespace pelora::media {
PrefixedPipe::PrefixedPipe(int fd, std::vector<std::uint8_t> head) {
    int ends[2];
    int stop[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw MediaError(std::string("cannot make a pipe: ") + std::strerror(errno));
    if (pipe2(stop, O_CLOEXEC) != 0) {
        close(ends[0]);
        close(ends[1]);
        throw MediaError(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    stopRead_ = stop[0];
    stopWrite_ = stop[1];
    feeder_ = std::thread([this, fd, head = std::move(head)] {
        // A reader that stopped early makes writes fail with EPIPE here,
        // instead of a signal that would end the whole run.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        auto put = [this](const std::uint8_t* data, std::size_t n) {
            while (n > 0) {
                const ssize_t w = ::write(writeEnd_, data, n);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;
                data += w;
                n -= static_cast<std::size_t>(w);
            }
            return true;
        };
        bool open = put(head.data(), head.size());
        std::vector<std::uint8_t> buffer(1 << 16);
        while (open) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stopRead_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                const std::lock_guard lock(mutex_);
                failure_ = std::strerror(errno);
                break;
            }
            if (fds[1].revents != 0) break;  // the reader is gone
            const ssize_t r = ::read(fd, buffer.data(), buffer.size());
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (r < 0) {
                const std::lock_guard lock(mutex_);
                failure_ = std::strerror(errno);
            }
            if (r <= 0) break;
            open = put(buffer.data(), static_cast<std::size_t>(r));
        }
        close(writeEnd_);  // the reader sees the end
    });
}

PrefixedPipe::~PrefixedPipe() {
    close(readEnd_);
    close(stopWrite_);
    feeder_.join();
    close(stopRead_);
}

std::string PrefixedPipe::failure() const {
    const std::lock_guard lock(mutex_);
    return failure_;
}

}  // namespace pelora::media
