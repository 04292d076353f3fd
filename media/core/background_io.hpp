#pragma once
// Decoding and encoding on background threads, so that they and their system
// calls overlap the conversion: a ReadAhead reads the input a few blocks
// ahead, a WriteBehind writes the output a few blocks behind. For a file of a
// few blocks the threads cost more than the overlap saves (two thread starts
// and a hand-off a block, against a conversion of a millisecond), so either
// may instead do its work in the caller's thread, in the same order.

#include <cstdint>
#include <exception>
#include <utility>
#include <span>
#include <thread>
#include <vector>

#include "core/source_sink.hpp"
#include "core/hand_off.hpp"

namespace pelora::media {

// Sample: std::int32_t for integer input, float for float input.
template <class Sample>
class ReadAhead {
public:
    // Starts reading `in`, blockFrames frames at a time, on a thread of its
    // own when `background`, else at each next(); `in` must outlive this
    // object and not be used by anyone else meanwhile.
    ReadAhead(FrameSource& in, std::size_t blockFrames, bool background = true)
        : in_(in), blockSamples_(blockFrames * in.outputChannels()) {
        if (background) reader_ = std::thread([this] { readInBackground(); });
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() {  // stops the reader
        if (!reader_.joinable()) return;
        blocks_.quit();
        reader_.join();
    }

    // The next block of whole frames, valid until the next call; empty at the
    // end of the input. Rethrows the reader's error (a MediaError) in the caller.
    std::span<const Sample> next() {
        if (!reader_.joinable()) {
            const std::size_t channels = in_.outputChannels();
            current_.resize(blockSamples_);
            current_.resize(in_.read(current_.data(), blockSamples_ / channels) * channels);
            return current_;
        }
        if (holding_) blocks_.release(std::move(current_));
        holding_ = blocks_.receive(current_);
        if (!holding_) return {};
        return current_;
    }

private:
    void readInBackground() {
        try {
            std::vector<Sample> block;
            const std::size_t channels = in_.outputChannels();
            while (blocks_.acquire(block)) {
                block.resize(blockSamples_);
                block.resize(in_.read(block.data(), blockSamples_ / channels) * channels);
                if (block.empty()) break;
                blocks_.send(std::move(block));
            }
            blocks_.close();
        } catch (...) {
            blocks_.close(std::current_exception());
        }
    }

    FrameSource& in_;
    std::size_t blockSamples_;
    HandOff<std::vector<Sample>> blocks_;
    std::vector<Sample> current_;  // the block last handed out
    bool holding_ = false;
    std::thread reader_;
};

class WriteBehind {
public:
    // Starts a writer for `out` on a thread of its own when `background`, else
    // each commit() encodes and writes at once; `out` must outlive this
    // object and not be used by anyone else meanwhile.
    explicit WriteBehind(FrameSink& out, bool background = true);
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    ~WriteBehind();  // drops what is not written yet and stops the writer

    // Room for up to n engine samples in the next block, to fill in place;
    // commit() hands them over. Empty once the writer has quit. Rethrows the
    // writer's error (a MediaError) from an earlier block.
    std::span<std::int32_t> room(std::size_t n);
    // Hands the first n samples of the room to the writer, which encodes and
    // writes them in order; with n = 0 the room waits for the next room().
    void commit(std::size_t n);
    // Copies n samples in and commits them.
    void write(const std::int32_t* samples, std::size_t n);
    // Waits for every block, then completes the file; rethrows the writer's
    // error, or throws MediaError when the file cannot be completed.
    void finish();

private:
    void writeInBackground();

    FrameSink& out_;
    HandOff<EncodedBlock> blocks_;
    EncodedBlock pending_;  // the room handed out
    bool holding_ = false;
    std::thread writer_;
};

}  // namespace pelora::media
