/*
 * Draws a bar on stderr as update is called, and wipes it in finish, which the destructor also
 * calls. Both work from shown_, so work that ends before the first draw prints nothing.
 */
#include "progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace pelora::cli {
namespace {
constexpr auto kShowAfter = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
constexpr int kBarWidth = 30;
}  // namespace

bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

Progress::Progress(std::int64_t total, bool enabled)
    : total_(total), enabled_(enabled && total > 0), start_(Clock::now()), lastDraw_(start_) {}

Progress::~Progress() { finish(); }

void Progress::update(std::int64_t done) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (now - start_ < kShowAfter || now - lastDraw_ < kRedrawEvery) return;
    lastDraw_ = now;
    shown_ = true;
    const double fraction = done >= total_ ? 1.0 : static_cast<double>(done) / static_cast<double>(total_);
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Assumes a steady pace: 25% done after 10 s gives 10 * 0.75 / 0.25 = 30 s left.
    const double left = fraction > 0 ? elapsed * (1.0 - fraction) / fraction : 0.0;
    const int filled = static_cast<int>(fraction * kBarWidth);
    char bar[kBarWidth + 1];
    for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '-';
    bar[kBarWidth] = '\0';
    const auto secondsLeft = static_cast<long>(left + 0.5);
    std::fprintf(stderr, "\r[%s] %3d%%  %ld:%02ld left ", bar, static_cast<int>(fraction * 100), secondsLeft / 60,
                 secondsLeft % 60);
    std::fflush(stderr);
}

void Progress::finish() {
    if (!shown_) return;
    shown_ = false;
    // The line takes 45 columns plus the time, so 54 blanks cover times up to nine characters.
    std::fprintf(stderr, "\r%*s\r", kBarWidth + 24, "");
    std::fflush(stderr);
}

}  // namespace pelora::cli
