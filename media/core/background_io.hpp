#pragma once
// Decoding and encoding on background threads, so that they and their system
// calls overlap the conversion: a ReadAhead reads the input a few blocks
// ahead, a WriteBehind writes the output a few blocks behind. For a file of a
// few blocks the threads cost more than the overlap saves (two thread starts
// and a hand-off a block, against a conversion of a millisecond), so either
// may instead do its work in the caller's thread, in the same order.

#include <cstdint>
#include <exception>
#include <functional>
#include <utility>
#include <span>
#include <thread>
#include <vector>

#include "core/buffer.hpp"
#include "core/source_sink.hpp"
#include "core/hand_off.hpp"

namespace pelora::media {

// Sample: std::int32_t for integer input, float for float input.
template <class Sample>
class ReadAhead {
public:
    // Starts reading `in`, blockFrames frames at a time, on a thread of its
    // own at `pace` when `background`, else at each next(); `in` must outlive
    // this object and not be used by anyone else meanwhile.
    ReadAhead(FrameSource& in, std::size_t blockFrames, bool background = true,
              Pace pace = HandOff<Buffer<Sample>>::kSteady)
        : in_(in), blockSamples_(blockFrames * in.outputChannels()), blocks_(pace) {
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
            Buffer<Sample> block;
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
    HandOff<Buffer<Sample>> blocks_;
    Buffer<Sample> current_;  // the block last handed out
    bool holding_ = false;
    std::thread reader_;
};

class WriteBehind {
public:
    // Starts a writer for `out` on a thread of its own at `pace` when
    // `background`, else each full block is encoded and written at once.
    // Blocks hold blockSamples samples (whole frames); `out` must outlive
    // this object and not be used by anyone else meanwhile.
    // `written`, when given, runs on the writing thread after each block.
    WriteBehind(FrameSink& out, std::size_t blockSamples, bool background = true,
                Pace pace = HandOff<EncodedBlock>::kSteady, std::function<void()> written = {});
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    ~WriteBehind();  // drops what is not written yet and stops the writer

    // The rest of the block being filled, to fill in place; commit() counts
    // what was put there. Empty once the writer has quit. Rethrows the
    // writer's error (a MediaError) from an earlier block.
    std::span<std::int32_t> room();
    // Counts the first n samples (whole frames) of the room as filled; a
    // full block goes to the writer, which encodes and writes blocks in order.
    void commit(std::size_t n);
    // Hands the block being filled to the writer however full it is, so
    // that what is committed goes out without waiting for more.
    void flush();
    // Copies n samples in and commits them.
    void write(const std::int32_t* samples, std::size_t n);
    // Waits for every block, then completes the file; rethrows the writer's
    // error, or throws MediaError when the file cannot be completed.
    void finish();

private:
    void writeInBackground();
    void send();

    FrameSink& out_;
    std::size_t blockSamples_;
    std::function<void()> written_;
    HandOff<EncodedBlock> blocks_;
    EncodedBlock pending_;  // the block being filled; engineCount samples so far
    bool holding_ = false;
    std::thread writer_;
};

}  // namespace pelora::media
