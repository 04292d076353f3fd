/*
 * A background thread fills ready_ with blocks and next hands them out in order, returning used
 * buffers through spare_ to save allocations. The mutex guards both queues, failure_ and
 * stopping_, while decoding runs outside it. An empty block ends the stream, whether by end of
 * input or by error.
 */
#include "read_ahead.hpp"

#include <utility>

namespace pelora_cli {

ReadAhead::ReadAhead(InputSound& in, std::size_t blockFrames)
    : in_(in), blockFrames_(blockFrames), reader_([this] { readInBackground(); }) {}

ReadAhead::~ReadAhead() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the lock, so the reader cannot miss it between testing its condition and going
        // to sleep.
        stopping_ = true;
    }
    changed_.notify_all();
    reader_.join();
}

void ReadAhead::readInBackground() {
    for (;;) {
        std::vector<std::int32_t> block;
        {
            std::unique_lock lock(mutex_);
            if (ready_.size() >= kMaxBlocksAhead) {
                changed_.wait(lock, [this] { return stopping_ || ready_.size() <= kRefillAt; });
            }
            if (stopping_) return;
            if (!spare_.empty()) {
                block = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        std::exception_ptr failure;
        block.resize(blockFrames_);
        try {
            block.resize(in_.readMono(block.data(), block.size()));
        } catch (...) {
            failure = std::current_exception();
            block.clear();
        }
        const bool last = block.empty();
        {
            const std::lock_guard lock(mutex_);
            // Stored together with the empty block, so next finds the error only after the good
            // blocks before it.
            failure_ = failure;
            ready_.push_back(std::move(block));
        }
        changed_.notify_all();
        if (last) return;
    }
}

std::span<const std::int32_t> ReadAhead::next() {
    std::unique_lock lock(mutex_);
    if (ended_) return {};
    if (!current_.empty()) spare_.push_back(std::move(current_));
    changed_.wait(lock, [this] { return !ready_.empty(); });
    current_ = std::move(ready_.front());
    ready_.pop_front();
    // A sleeping reader had four blocks queued; taking them one by one passes through exactly one
    // left, so this wakes it once.
    const bool refill = ready_.size() == kRefillAt;
    lock.unlock();
    if (refill) changed_.notify_all();
    if (current_.empty()) {
        ended_ = true;
        if (failure_) std::rethrow_exception(failure_);
    }
    return current_;
}

}  // namespace pelora_cli
