/*
 * Encodes on the caller's thread and writes on a background one, with blocks circulating between
 * them: write acquires, fills and sends one, and the writer loop releases it once written.
 */
#include "background_io.hpp"

#include <exception>
#include <utility>

namespace pelora_cli {

WriteBehind::WriteBehind(FrameSink& out) : out_(out), writer_([this] { writeInBackground(); }) {}

WriteBehind::~WriteBehind() {
    // After finish the thread is already joined, and nothing is left to stop.
    if (!writer_.joinable()) return;
    blocks_.close(nullptr, true);
    writer_.join();
}

void WriteBehind::write(const std::int32_t* samples, std::size_t n) {
    EncodedBlock block;
    if (!blocks_.acquire(block)) return;  // the writer quits only with a failure, rethrown above
    out_.encode(samples, n, block);
    blocks_.send(std::move(block));
}

void WriteBehind::writeInBackground() {
    try {
        EncodedBlock block;
        while (blocks_.receive(block)) {
            out_.write(block);
            blocks_.release(std::move(block));
        }
    } catch (...) {
        blocks_.quit(std::current_exception());
    }
}

void WriteBehind::finish() {
    blocks_.close();
    writer_.join();
    // Checked after the join, so a failed write skips out_.close().
    if (const auto failure = blocks_.failure()) std::rethrow_exception(failure);
    out_.close();
}

}  // namespace pelora_cli
