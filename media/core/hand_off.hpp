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

// How many blocks may be out of the producer's hands, and when each side is
// woken. Each wake-up is a system call, and waking a thread that sleeps costs
// the waker tens of microseconds, so each should serve several blocks: an
// idle consumer is woken once wakeAt blocks wait, a producer that filled the
// queue once it has drained to refillAt.
struct Pace {
    std::size_t capacity;
    std::size_t wakeAt;
    std::size_t refillAt;
};

// A full queue must wake the consumer, a drained one the producer.
constexpr bool sound(const Pace& pace) {
    return pace.wakeAt >= 1 && pace.wakeAt <= pace.capacity && pace.refillAt < pace.capacity;
}

template <class Block>
class HandOff {
public:
    // Enough to ride out a slow read or write, few enough to keep memory
    // small, for a consumer that may wait for a second block.
    static constexpr Pace kSteady{4, 2, 1};
    static_assert(sound(kSteady));

    // `pace` must be sound().
    explicit HandOff(Pace pace = kSteady) : pace_(pace) {}

    // Producer: a block to fill (a used one when there is one), waiting while
    // capacity are out. False once the consumer has quit; rethrows the
    // consumer's failure.
    bool acquire(Block& block) {
        std::unique_lock lock(mutex_);
        if (out_ >= pace_.capacity) space_.wait(lock, [this] { return quit_ || out_ <= pace_.refillAt; });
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
            wake = ready_.size() == pace_.wakeAt;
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
        // Once awake, it takes every block that is ready before it sleeps again.
        if (ready_.empty()) work_.wait(lock, [this] { return closed_ || ready_.size() >= pace_.wakeAt; });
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
            wake = --out_ == pace_.refillAt;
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
    Pace pace_;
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
