/*
 * Gathers samples into blocks and passes each full one to a sink, either at once on the caller's
 * thread or through a queue to a writer thread. Callers fill the span from room() and commit()
 * what they used, or let write() do both. finish() must come last: it sends the partial block and
 * closes the sink, which destruction alone does not.
 */
#include "core/background_io.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace pelora::media {

// A block size of 0 becomes 1, since an empty room() would make write() drop its samples.
WriteBehind::WriteBehind(FrameSink& out, std::size_t blockSamples, bool background, Pace pace,
                         std::function<void()> written)
    : out_(out), blockSamples_(std::max<std::size_t>(blockSamples, 1)), written_(std::move(written)), blocks_(pace) {
    // Started in the body, when the members the thread uses are constructed.
    if (background) writer_ = std::thread([this] { writeInBackground(); });
}

WriteBehind::~WriteBehind() {
    if (!writer_.joinable()) return;
    blocks_.close(nullptr, true);
    writer_.join();
}

std::span<std::int32_t> WriteBehind::room() {
    if (!holding_) {
        // The writer quits only with a failure, which acquire() rethrows.
        if (writer_.joinable() && !blocks_.acquire(pending_)) return {};
        holding_ = true;
        pending_.engineCount = 0;
        // Grown only, so that a reused block is not cleared again.
        if (pending_.engine.size() < blockSamples_) pending_.engine.resize(blockSamples_);
    }
    return std::span(pending_.engine).subspan(pending_.engineCount, blockSamples_ - pending_.engineCount);
}

void WriteBehind::commit(std::size_t n) {
    if (n == 0 || !holding_) return;
    pending_.engineCount += n;
    // With blocks of 4, writing 10 samples sends two blocks and leaves 2 pending until flush().
    if (pending_.engineCount >= blockSamples_) send();
}

void WriteBehind::flush() {
    if (holding_ && pending_.engineCount > 0) send();
}

void WriteBehind::send() {
    holding_ = false;
    const std::size_t n = pending_.engineCount;
    if (!writer_.joinable()) {
        out_.encode(pending_.engine.data(), n, pending_);
        out_.write(pending_);
        if (written_) written_();
        return;
    }
    // The flag travels with the block, so the writer thread does not encode it a second time.
    pending_.encoded = out_.encodesEarly();
    if (pending_.encoded) out_.encode(pending_.engine.data(), n, pending_);
    blocks_.send(std::move(pending_));
}

void WriteBehind::write(const std::int32_t* samples, std::size_t n) {
    while (n > 0) {
        const std::span<std::int32_t> to = room();
        if (to.empty()) return;
        const std::size_t taken = std::min(n, to.size());
        std::copy_n(samples, taken, to.data());
        commit(taken);
        samples += taken;
        n -= taken;
    }
}

void WriteBehind::writeInBackground() {
    try {
        EncodedBlock block;
        while (blocks_.receive(block)) {
            if (!block.encoded) out_.encode(block.engine.data(), block.engineCount, block);
            out_.write(block);
            blocks_.release(std::move(block));
            // Runs on the writer thread here, but on the caller's in send().
            if (written_) written_();
        }
    } catch (...) {
        blocks_.quit(std::current_exception());
    }
}

void WriteBehind::finish() {
    flush();
    if (!writer_.joinable()) {
        out_.close();
        return;
    }
    blocks_.close();
    // Joined before the sink is touched, as the thread may still be writing; a failure is rethrown
    // without closing the sink.
    writer_.join();
    if (const auto failure = blocks_.failure()) std::rethrow_exception(failure);
    out_.close();
}

}  // namespace pelora::media
