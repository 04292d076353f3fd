/*
 * Inspects the first bytes of a stream and replays them ahead of the rest. One chunk walk serves
 * both the check that the audio is within reach and the search for a zero WAV size; AU heads are
 * judged from fixed offsets. The head functions keep no state, and an empty optional can mean that
 * the head is still too short. The pipe class runs a thread that writes the head and then what it
 * reads from the descriptor, while the owner reads the other end; a second pipe tells the thread
 * to stop.
 */
#include "core/pipe_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>

#include "core/errors.hpp"

namespace pelora::media {

bool isWideRiff(const std::vector<std::uint8_t>& head) {
    return head.size() >= 4 && (std::memcmp(head.data(), "RF64", 4) == 0 || std::memcmp(head.data(), "BW64", 4) == 0);
}

bool isRiff(const std::vector<std::uint8_t>& head) {
    return isWideRiff(head) ||
           (head.size() >= 4 && (std::memcmp(head.data(), "RIFF", 4) == 0 || std::memcmp(head.data(), "RIFX", 4) == 0));
}

namespace {

// Where the audio chunk ("data", "SSND") of a RIFF or FORM head starts;
// kBeyondHeader when the chunks before it run past kMostHeader; nullopt
// when the head ends before telling.
constexpr std::size_t kBeyondHeader = SIZE_MAX;
std::optional<std::size_t> audioChunkAt(const std::vector<std::uint8_t>& head) {
    const bool riff = isRiff(head);
    // RIFX is RIFF with big-endian sizes, as AIFF's are.
    const bool little = riff && std::memcmp(head.data(), "RIFX", 4) != 0;
    // The first chunk follows 12 bytes: the id, the overall size and the form type.
    for (std::size_t at = 12;;) {
        // A chunk's id and size must both lie in the head before they are read. At 65530 they
        // would end at 65538, past kMostHeader, so more bytes would not help.
        if (at + 8 > head.size()) return at + 8 > kMostHeader ? std::optional(kBeyondHeader) : std::nullopt;
        const std::uint8_t* c = head.data() + at;
        if (std::memcmp(c, riff ? "data" : "SSND", 4) == 0) return at;
        const std::uint64_t size = little ? (c[4] | c[5] << 8 | c[6] << 16 | std::uint64_t{c[7]} << 24)
                                          : (std::uint64_t{c[4]} << 24 | c[5] << 16 | c[6] << 8 | c[7]);
        // Chunks are padded to even lengths: one at 12 with size 5 puts the next at 12 + 8 + 5 + 1
        // = 26.
        at += 8 + size + (size & 1);
        // A size of 70000 at 12 leads to 70020 and is refused here, without waiting for those
        // bytes.
        if (at > kMostHeader) return kBeyondHeader;
    }
}

}  // namespace

std::optional<bool> chunksReachAudio(const std::vector<std::uint8_t>& head) {
    if (head.size() < 12) return std::nullopt;
    if (!isRiff(head) && std::memcmp(head.data(), "FORM", 4) != 0) return true;  // AU: a fixed header
    const auto at = audioChunkAt(head);
    if (!at) return std::nullopt;
    return *at != kBeyondHeader;
}

std::optional<std::size_t> emptyDataSizeAt(const std::vector<std::uint8_t>& head) {
    if (head.size() < 12 || isWideRiff(head) || !isRiff(head) || std::memcmp(head.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    const auto at = audioChunkAt(head);
    if (!at || *at == kBeyondHeader) return std::nullopt;
    // The walk returns a position only when the chunk's 8 bytes are in the head, so these four can
    // be read.
    const std::uint8_t* size = head.data() + *at + 4;
    if ((size[0] | size[1] | size[2] | size[3]) != 0) return std::nullopt;
    return *at + 4;
}

std::optional<std::size_t> unfilledAuSizeAt(const std::vector<std::uint8_t>& head) {
    if (head.size() < 12 || std::memcmp(head.data(), ".snd", 4) != 0) return std::nullopt;
    const std::uint32_t size = std::uint32_t{head[8]} << 24 | head[9] << 16 | head[10] << 8 | head[11];
    if (size != 0 && (size < 0x7FFFFFFE || size == 0xFFFFFFFF)) return std::nullopt;
    return 8;
}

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
    // Started last, since the thread uses the descriptors stored above.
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
                // Only ends the feeding; failure_ is kept for errors in waiting for or reading fd.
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
            // Closing stopWrite_ raises POLLHUP here, which poll reports unasked.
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
        // Comes after failure_ is set, so a reader that has seen the end finds the error there.
        close(writeEnd_);  // the reader sees the end
    });
}

PrefixedPipe::~PrefixedPipe() {
    // Closing the read end frees a thread blocked writing to a full pipe, and closing stopWrite_
    // one waiting in poll; both must precede the join. stopRead_ stays open until the thread no
    // longer polls it.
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
