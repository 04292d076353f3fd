#include "background_io.hpp"

#include <exception>
#include <utility>

namespace pelora_cli {

ReadAhead::ReadAhead(InputSound& in, std::size_t blockFrames)
    : in_(in), blockFrames_(blockFrames), reader_([this] { readInBackground(); }) {}

ReadAhead::~ReadAhead() {
    blocks_.quit();
    reader_.join();
}

void ReadAhead::readInBackground() {
    try {
        std::vector<std::int32_t> block;
        while (blocks_.acquire(block)) {
            block.resize(blockFrames_);
            block.resize(in_.readMono(block.data(), block.size()));
            if (block.empty()) break;
            blocks_.send(std::move(block));
        }
        blocks_.close();
    } catch (...) {
        blocks_.close(std::current_exception());
    }
}

std::span<const std::int32_t> ReadAhead::next() {
    if (holding_) blocks_.release(std::move(current_));
    holding_ = blocks_.receive(current_);
    if (!holding_) return {};
    return current_;
}

WriteBehind::WriteBehind(OutputSound& out) : out_(out), writer_([this] { writeInBackground(); }) {}

WriteBehind::~WriteBehind() {
    if (!writer_.joinable()) return;
    blocks_.close(nullptr, true);
    writer_.join();
}

void WriteBehind::write(const std::int32_t* samples, std::size_t n) {
    OutputSound::Encoded block;
    if (!blocks_.acquire(block)) return;  // the writer quits only with a failure, rethrown above
    out_.encode(samples, n, block);
    blocks_.send(std::move(block));
}

void WriteBehind::writeInBackground() {
    try {
        OutputSound::Encoded block;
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
    if (const auto failure = blocks_.failure()) std::rethrow_exception(failure);
    out_.close();
}

}  // namespace pelora_cli
