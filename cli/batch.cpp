#include "batch.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <system_error>
#include <thread>

#include "core/errors.hpp"
#include "core/format_table.hpp"
#include "core/temp_file.hpp"

namespace pelora::cli {
namespace {

constexpr std::int64_t kProgressUnits = 1000000;  // a file's share of the bar

std::string baseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A file as the system knows it, links followed: two names (a symlink, a
// hard link, "a/../b") of one file are one.
using FileIdentity = std::pair<dev_t, ino_t>;

std::optional<FileIdentity> identityOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

// The batch's shared stderr and progress bar.
class BatchConsole {
public:
    BatchConsole(std::size_t items, bool quiet)
        : quiet_(quiet), drawn_(!quiet && stderrIsTerminal()), fractions_(drawn_ ? items : 0, 0.0),
          bar_(static_cast<std::int64_t>(items) * kProgressUnits, drawn_) {}

    void line(const std::string& text, bool always) {
        if (quiet_ && !always) return;
        const std::lock_guard lock(mutex_);
        bar_.finish();  // cleared; redrawn on the next update
        std::fprintf(stderr, "pelora: %s\n", text.c_str());
    }
    // Without a bar nothing is kept or locked: every block of every file
    // reports here. With one, the total moves by the item's change.
    void progress(std::size_t item, double fraction) {
        if (!drawn_) return;
        const std::lock_guard lock(mutex_);
        const double now = std::clamp(fraction, 0.0, 1.0);
        done_ += now - fractions_[item];
        fractions_[item] = now;
        bar_.update(static_cast<std::int64_t>(done_ * kProgressUnits));
    }
    void finish() {
        const std::lock_guard lock(mutex_);
        bar_.finish();
    }

private:
    bool quiet_;
    bool drawn_;
    std::mutex mutex_;
    std::vector<double> fractions_;
    double done_ = 0;  // the sum of fractions_
    Progress bar_;
};

class ItemReporter : public Reporter {
public:
    ItemReporter(BatchConsole& console, std::size_t item) : console_(console), item_(item) {}
    void note(const std::string& text) override { console_.line("note: " + text, false); }
    void summary(const std::string& text) override { console_.line(text, false); }
    void progress(double fraction) override { console_.progress(item_, fraction); }

private:
    BatchConsole& console_;
    std::size_t item_;
};

// What a batch stopped by a signal says it had done, and how to go on: the
// signal guard calls interruptedNote, so it reads only lock-free atomics and
// writes with write(2).
struct BatchState {
    std::atomic<std::size_t> total{0}, done{0}, failed{0};
    std::atomic<bool> skipping{false}, terminal{false};
};
BatchState batchState;
static_assert(std::atomic<std::size_t>::is_always_lock_free);

void appendNumber(char*& at, std::size_t n) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) *at++ = digits[--count];
}

void appendText(char*& at, const char* text) {
    while (*text) *at++ = *text++;
}

void interruptedNote() {
    char text[320];
    char* at = text;
    if (batchState.terminal.load()) appendText(at, "\r\033[K");  // over the progress bar or a ^C
    appendText(at, "pelora: interrupted: ");
    appendNumber(at, batchState.done.load());
    appendText(at, " of ");
    appendNumber(at, batchState.total.load());
    appendText(at, " files done");
    if (const std::size_t failed = batchState.failed.load()) {
        appendText(at, ", ");
        appendNumber(at, failed);
        appendText(at, " failed");
    }
    appendText(at, batchState.skipping.load() ? "; run the same command again to convert the rest\n"
                                              : "; run the same command again with --skip-existing to convert the "
                                                "rest\n");
    for (const char* p = text; p < at;) {
        const ssize_t n = ::write(STDERR_FILENO, p, static_cast<std::size_t>(at - p));
        if (n <= 0) break;
        p += n;
    }
}

// Runs work(i) for every i below n on up to `threads` threads, this one
// among them.
template <class Work>
void forEachIndex(std::size_t n, unsigned threads, const Work& work) {
    std::atomic<std::size_t> next{0};
    auto loop = [&] {
        for (std::size_t i = next++; i < n; i = next++) work(i);
    };
    std::vector<std::thread> pool;
    const auto count = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, threads), n / 64 + 1));
    try {
        for (unsigned t = 1; t < count; ++t) pool.emplace_back(loop);
    } catch (const std::system_error&) {
        // Fewer threads than asked: the ones started share the work.
    }
    loop();
    for (auto& t : pool) t.join();
}

}  // namespace

std::vector<BatchItem> planBatch(const std::vector<std::string>& inputs, const std::string& dir,
                                 const OutputFormat* format, unsigned threads) {
    std::vector<BatchItem> items;
    items.reserve(inputs.size());
    std::unordered_map<std::string, std::size_t> taken;  // output -> the input that writes it
    taken.reserve(inputs.size());
    const std::string folder = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    // Names first; the first input they refuse ends the plan, unless an
    // earlier one would replace an input.
    std::optional<MediaError> refused;
    for (const std::string& input : inputs) {
        if (input == "-") {
            refused.emplace("a batch reads files; standard input ('-') cannot be one of them", kExitUsage);
            break;
        }
        std::string name = baseName(input);
        if (format) {
            const auto dot = name.find_last_of('.');
            name = (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + "." + std::string(format->name);
        } else {
            bool hasExtension = false;
            if (!formatForPath(name, &hasExtension) && hasExtension) {
                refused.emplace(input + ": its extension names no format pelora writes, so its output cannot keep it; "
                                "give --format NAME (one of " + writableFormatList() + ")",
                                kExitUsage);
                break;
            }
        }
        std::string output = folder + name;
        if (const auto [at, fresh] = taken.emplace(output, items.size()); !fresh) {
            refused.emplace(input + " and " + items[at->second].input + " would both be written to " + output,
                            kExitUsage);
            break;
        }
        items.push_back({input, std::move(output)});
    }
    // Any output that is any input would be replaced while it may still be
    // waiting to be read, or be read half written. The outputs that exist
    // are looked up, then, if there are any, the inputs. On threads: on a
    // corpus of short clips these lookups are much of the time before the
    // first file starts. (They also leave the names the workers look up
    // again in the kernel's cache, where a lookup waits on no file being
    // created in the folder.)
    std::vector<std::optional<FileIdentity>> outputIds(items.size());
    std::atomic<bool> anyExists{false};
    forEachIndex(items.size(), threads, [&](std::size_t i) {
        outputIds[i] = identityOf(items[i].output);
        if (outputIds[i]) anyExists.store(true, std::memory_order_relaxed);
    });
    if (anyExists.load()) {
        std::vector<std::optional<FileIdentity>> inputIds(inputs.size());
        forEachIndex(inputs.size(), threads, [&](std::size_t i) { inputIds[i] = identityOf(inputs[i]); });
        std::map<FileIdentity, const std::string*> inputFiles;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (inputIds[i]) inputFiles.emplace(*inputIds[i], &inputs[i]);
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!outputIds[i]) continue;
            if (const auto hit = inputFiles.find(*outputIds[i]); hit != inputFiles.end()) {
                const std::string whose = *hit->second == items[i].input ? "it" : "the input " + *hit->second;
                throw MediaError(items[i].input + ": its output " + items[i].output + " would replace " + whose +
                                     "; choose another folder",
                                 kExitUsage);
            }
        }
    }
    if (refused) throw *refused;
    return items;
}

ConsoleReporter::ConsoleReporter(bool quiet) : quiet_(quiet), bar_(kProgressUnits, !quiet && stderrIsTerminal()) {}

void ConsoleReporter::note(const std::string& text) {
    if (quiet_) return;
    bar_.finish();
    std::fprintf(stderr, "pelora: note: %s\n", text.c_str());
}

void ConsoleReporter::summary(const std::string& text) {
    if (quiet_) return;
    bar_.finish();
    std::fprintf(stderr, "pelora: %s\n", text.c_str());
}

void ConsoleReporter::progress(double fraction) {
    bar_.update(static_cast<std::int64_t>(std::clamp(fraction, 0.0, 1.0) * kProgressUnits));
}

void ConsoleReporter::finish() { bar_.finish(); }

unsigned availableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

BatchOutcome runBatch(const std::vector<BatchItem>& items, unsigned jobs, bool skipExisting, bool quiet,
                      const std::function<void(const BatchItem&, Reporter&)>& convert,
                      const std::function<bool(const std::string&, std::string&)>& whole) {
    const auto start = std::chrono::steady_clock::now();
    BatchConsole console(items.size(), quiet);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> converted{0}, failed{0}, skipped{0};
    batchState.total = items.size();
    batchState.done = 0;
    batchState.failed = 0;
    batchState.skipping = skipExisting;
    batchState.terminal = stderrIsTerminal();
    setSignalNote(interruptedNote);
    struct NoteOff {
        ~NoteOff() { setSignalNote(nullptr); }
    } noteOff;
    auto work = [&] {
        for (std::size_t i = next++; i < items.size(); i = next++) {
            const BatchItem& item = items[i];
            struct stat st {};
            if (skipExisting && stat(item.output.c_str(), &st) == 0) {
                std::string why;
                if (whole(item.output, why)) {
                    ++skipped;
                    ++batchState.done;
                    console.progress(i, 1.0);
                    continue;
                }
                console.line("note: " + item.output + " is not whole (" + why + "); converting it again", false);
            }
            ItemReporter reporter(console, i);
            std::string failure;
            try {
                convert(item, reporter);
            } catch (const std::bad_alloc&) {
                failure = item.input + ": out of memory";
            } catch (const std::exception& e) {
                failure = e.what();
                // Most reasons name the file already; those that do not get its name.
                if (failure.find(item.input) == std::string::npos) failure = item.input + ": " + failure;
            }
            if (failure.empty()) {
                ++converted;
                ++batchState.done;
            } else {
                ++failed;
                ++batchState.failed;
                console.line(failure, true);
            }
            console.progress(i, 1.0);
        }
    };
    const unsigned threads = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(items.size())));
    std::vector<std::thread> pool;
    pool.reserve(threads);
    try {
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked (a process or memory limit): the ones
        // started and this one share the files all the same.
    }
    work();
    for (auto& t : pool) t.join();
    console.finish();
    BatchOutcome outcome{converted, failed, skipped};
    if (!quiet) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        char text[256];
        std::snprintf(text, sizeof text, "%zu file%s: %zu converted, %zu failed, %zu skipped (%.1f s, %u at once)",
                      items.size(), items.size() == 1 ? "" : "s", outcome.converted, outcome.failed,
                      outcome.skipped, seconds, static_cast<unsigned>(pool.size() + 1));
        console.line(text, true);
    }
    return outcome;
}

}  // namespace pelora::cli
