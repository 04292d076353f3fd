#include "core/temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pelora::media {
namespace {

// The one named temporary file a run may leave behind if a signal ends it.
// The named temporary files a run may leave behind if a signal ends it: one
// slot for each thread that makes outputs (a batch has several). A slot's
// state is set, with release order, only once its name is whole, so the
// handler reads only whole names; the atomics are lock-free, so it may.
constexpr std::size_t kPendingSlots = 64;
struct PendingSlot {
    std::atomic<int> state{0};  // 0 empty, 1 being written, 2 holds a name
    char path[4096];
};
PendingSlot pendingTemp[kPendingSlots];
std::atomic<std::size_t> slotsTaken{0};
static_assert(std::atomic<int>::is_always_lock_free);

PendingSlot* mySlot() {
    thread_local PendingSlot* slot = [] {
        const std::size_t i = slotsTaken.fetch_add(1);
        return i < kPendingSlots ? &pendingTemp[i] : nullptr;
    }();
    return slot;
}

std::atomic<void (*)()> signalNote{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free);

extern "C" void removePendingAndDie(int sig) {
    for (PendingSlot& slot : pendingTemp) {
        if (slot.state.load(std::memory_order_acquire) == 2) unlink(slot.path);
    }
    if (void (*note)() = signalNote.load(std::memory_order_acquire)) note();
    // The handler was installed with SA_RESETHAND: this raise is the default action.
    raise(sig);
}

// Short, so that it fits beside an output whose name is at the length limit.
constexpr const char* kTemplate = "/.pelora-XXXXXX";

int makeNamed(const std::string& folder, std::string& named) {
    std::string pathTemplate = folder + kTemplate;
    std::vector<char> buffer(pathTemplate.begin(), pathTemplate.end());
    buffer.push_back('\0');
    const int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd >= 0) named.assign(buffer.data());
    return fd;
}

}  // namespace

std::string spoolFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

int openAnonymousFile(const std::string& folder) {
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_EXCL, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string named;
    const int fallback = makeNamed(folder, named);
    if (fallback >= 0) unlink(named.c_str());
    return fallback;
}

int openPendingFile(const std::string& folder, std::string& named) {
    named.clear();
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    const int fallback = makeNamed(folder, named);
    if (fallback >= 0) setPendingTemporary(named);
    return fallback;
}

bool linkTemporary(int fd, const std::string& path) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    // Without /proc, linking the descriptor itself (which needs a privilege);
    // a name already taken is the answer as it stands.
    if (errno != ENOENT) return false;
    return linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}

bool nameTemporary(int fd, const std::string& folder, std::string& named) {
    if (!named.empty()) return true;  // named from the start
    // linkat cannot replace a name, so the file gets a fresh short one that
    // lives only until the rename that follows. Each call starts its names
    // elsewhere, so that the threads of a batch do not try the same ones.
    static std::atomic<unsigned> calls{0};
    const unsigned call = calls.fetch_add(1, std::memory_order_relaxed);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = folder + kTemplate;
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u + call * 2246822519u +
                        static_cast<unsigned>(attempt) * 40503u;
        for (auto it = candidate.end() - 6; it != candidate.end(); ++it) {
            *it = kLetters[seed % (sizeof kLetters - 1)];
            seed = seed * 1103515245u + 12345u;
        }
        setPendingTemporary(candidate);
        if (linkTemporary(fd, candidate)) {
            named = candidate;
            return true;
        }
        setPendingTemporary("");
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

void guardAgainstSignals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    // Every signal whose default action ends the process, but for the faults
    // a bug raises (SIGSEGV, SIGABRT, ...), whose handlers belong to the
    // sanitizers and debuggers.
    std::vector<int> terminating{SIGHUP,  SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                                 SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
#ifdef SIGSTKFLT
    terminating.push_back(SIGSTKFLT);
#endif
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) terminating.push_back(sig);
    struct sigaction action {};
    action.sa_handler = removePendingAndDie;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigfillset(&action.sa_mask);
    for (const int sig : terminating) {
        struct sigaction old {};
        // A signal the caller ignored (nohup's SIGHUP, a SIGPIPE) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
    // Past a file size limit a write then fails with EFBIG, and the run ends
    // through its error path, temporary file removed, instead of being killed.
    std::signal(SIGXFSZ, SIG_IGN);
}

void setSignalNote(void (*note)()) { signalNote.store(note, std::memory_order_release); }

void setPendingTemporary(const std::string& path) {
    PendingSlot* slot = mySlot();
    if (!slot) return;  // beyond the slots: such a thread's file is not guarded
    // Emptied first, so that a signal in between never sees half a name.
    slot->state.store(1, std::memory_order_release);
    if (path.empty() || path.size() >= sizeof slot->path) {
        slot->state.store(0, std::memory_order_release);
        return;
    }
    std::memcpy(slot->path, path.c_str(), path.size() + 1);
    slot->state.store(2, std::memory_order_release);
}

}  // namespace pelora::media
