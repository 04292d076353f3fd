#include "core/background_io.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace pelora::media {

WriteBehind::WriteBehind(FrameSink& out, bool background) : out_(out) {
    if (background) writer_ = std::thread([this] { writeInBackground(); });
}

WriteBehind::~WriteBehind() {
    if (!writer_.joinable()) return;
    blocks_.close(nullptr, true);
    writer_.join();
}

std::span<std::int32_t> WriteBehind::room(std::size_t n) {
    if (!writer_.joinable()) holding_ = true;  // one block, written at each commit
    // The writer quits only with a failure, which acquire() rethrows.
    if (!holding_ && !(holding_ = blocks_.acquire(pending_))) return {};
    // Grown only, so that a reused block is not cleared again.
    if (pending_.engine.size() < n) pending_.engine.resize(n);
    return std::span(pending_.engine).first(n);
}

void WriteBehind::commit(std::size_t n) {
    if (n == 0 || !holding_) return;
    pending_.engineCount = n;
    if (!writer_.joinable()) {
        out_.encode(pending_.engine.data(), n, pending_);
        out_.write(pending_);
        return;
    }
    pending_.encoded = out_.encodesEarly();
    if (pending_.encoded) out_.encode(pending_.engine.data(), n, pending_);
    holding_ = false;
    blocks_.send(std::move(pending_));
}

void WriteBehind::write(const std::int32_t* samples, std::size_t n) {
    const std::span<std::int32_t> to = room(n);
    if (to.empty()) return;
    std::copy_n(samples, n, to.data());
    commit(n);
}

void WriteBehind::writeInBackground() {
    try {
        EncodedBlock block;
        while (blocks_.receive(block)) {
            if (!block.encoded) out_.encode(block.engine.data(), block.engineCount, block);
            out_.write(block);
            blocks_.release(std::move(block));
        }
    } catch (...) {
        blocks_.quit(std::current_exception());
    }
}

void WriteBehind::finish() {
    if (!writer_.joinable()) {
        out_.close();
        return;
    }
    blocks_.close();
    writer_.join();
    if (const auto failure = blocks_.failure()) std::rethrow_exception(failure);
    out_.close();
}

}  // namespace pelora::media
