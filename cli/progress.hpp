#pragma once
// A one-line progress bar on a terminal's stderr, shown only once the work
// has taken about a second.

#include <chrono>
#include <cstdint>

namespace pelora::cli {

class Progress {
public:
    Progress(std::int64_t total, bool enabled);
    ~Progress();
    void update(std::int64_t done);
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    std::int64_t total_;
    bool enabled_;
    bool shown_ = false;
    Clock::time_point start_;
    Clock::time_point lastDraw_;
};

// True when stderr is a terminal.
bool stderrIsTerminal();

}  // namespace pelora::cli
