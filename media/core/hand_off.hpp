#pragma once
// A bounded queue of reusable blocks between one producing and one consuming
// thread. Blocks go back to the producer once consumed, so a long run
// allocates only the first few. Either side may fail; the failure reaches the
// other side as the exception itself.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace pelora::media {

template <class Block>
class HandOff {
public:
    // Blocks out of the producer's hands at most: enough to ride out a slow
    // read or write, few enough to keep memory small.
    static constexpr std::size_t kCapacity = 4;
    // Each wake-up is a system call, so each should serve several blocks: an
    // idle consumer is woken once kWakeAt blocks wait, a producer that filled
    // the queue once it has drained to kRefillAt.
    static constexpr std::size_t kWakeAt = 2;
    static constexpr std::size_t kRefillAt = 1;
    static_assert(kWakeAt >= 1 && kWakeAt <= kCapacity, "a full queue must wake the consumer");
    static_assert(kRefillAt < kCapacity, "a drained queue must wake the producer");

    // Producer: a block to fill (a used one when there is one), waiting while
    // kCapacity are out. False once the consumer has quit; rethrows the
    // consumer's failure.
    bool acquire(Block& block) {
        std::unique_lock lock(mutex_);
        if (out_ >= kCapacity) space_.wait(lock, [this] { return quit_ || out_ <= kRefillAt; });
        if (failure_) std::rethrow_exception(failure_);
        if (quit_) return false;
        ++out_;
        if (!spare_.empty()) {
            block = std::move(spare_.back());
            spare_.pop_back();
        }
        return true;
    }

    // Producer: hands a filled block over.
    void send(Block&& block) {
        bool wake = false;
        {
            const std::lock_guard lock(mutex_);
            ready_.push_back(std::move(block));
            wake = ready_.size() == kWakeAt;
        }
        if (wake) work_.notify_one();
    }

    // Producer: no more blocks; the consumer takes those sent, then meets the
    // failure if there is one. With `drop`, the blocks not yet taken are
    // dropped instead (the run is over).
    void close(std::exception_ptr failure = nullptr, bool drop = false) {
        {
            const std::lock_guard lock(mutex_);
            if (!failure_) failure_ = failure;
            closed_ = true;
            if (drop) ready_.clear();
        }
        work_.notify_all();
    }

    // Consumer: the next block, waiting for one. False at the end; rethrows
    // the producer's failure once the blocks sent before it are taken.
    bool receive(Block& block) {
        std::unique_lock lock(mutex_);
        if (ready_.size() < kWakeAt) work_.wait(lock, [this] { return closed_ || ready_.size() >= kWakeAt; });
        if (ready_.empty()) {
            if (failure_) std::rethrow_exception(failure_);
            return false;
        }
        block = std::move(ready_.front());
        ready_.pop_front();
        return true;
    }

    // Consumer: done with a block; it goes back to the producer.
    void release(Block&& block) {
        bool wake = false;
        {
            const std::lock_guard lock(mutex_);
            spare_.push_back(std::move(block));
            wake = --out_ == kRefillAt;
        }
        if (wake) space_.notify_one();
    }

    // Consumer: takes no more blocks, because of `failure` (rethrown to the
    // producer) or because the run is over.
    void quit(std::exception_ptr failure = nullptr) {
        {
            const std::lock_guard lock(mutex_);
            if (!failure_) failure_ = failure;
            quit_ = true;
        }
        space_.notify_all();
    }

    // The failure either side reported, if any.
    std::exception_ptr failure() {
        const std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    std::mutex mutex_;
    std::condition_variable space_;  // the producer waits here
    std::condition_variable work_;   // the consumer waits here
    std::deque<Block> ready_;
    std::vector<Block> spare_;
    std::size_t out_ = 0;  // acquired and not yet released
    std::exception_ptr failure_;
    bool closed_ = false;
    bool quit_ = false;
};

}  // namespace pelora::media
