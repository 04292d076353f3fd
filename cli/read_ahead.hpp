#pragma once
// Reads an input sound a few blocks ahead on a background thread, so that
// decoding and the kernel's copying overlap the conversion.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "sound_file.hpp"

namespace pelora_cli {

class ReadAhead {
public:
    // Starts reading `in`, blockFrames frames at a time; `in` must outlive this
    // object and not be used by anyone else meanwhile.
    ReadAhead(InputSound& in, std::size_t blockFrames);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead();  // stops the reader

    // The next block, valid until the next call; empty at the end of the
    // input. Rethrows the reader's error (a CliError) in the caller.
    std::span<const std::int32_t> next();

private:
    // Blocks read but not yet taken, at most. The reader sleeps until only
    // kRefillAt are left, then fills up again: each wake-up (a system call)
    // serves several blocks.
    static constexpr std::size_t kMaxBlocksAhead = 4;
    static constexpr std::size_t kRefillAt = 1;

    void readInBackground();

    InputSound& in_;
    std::size_t blockFrames_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::int32_t>> ready_;  // an empty block marks the end
    std::vector<std::vector<std::int32_t>> spare_;
    std::vector<std::int32_t> current_;            // the block last handed out
    std::exception_ptr failure_;
    bool stopping_ = false;
    bool ended_ = false;
    std::thread reader_;
};

}  // namespace pelora_cli
