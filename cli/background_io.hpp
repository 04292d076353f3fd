#pragma once
// Decoding and encoding on background threads, so that they and their system
// calls overlap the conversion: a ReadAhead reads the input a few blocks
// ahead, a WriteBehind writes the output a few blocks behind.

#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "hand_off.hpp"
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
    void readInBackground();

    InputSound& in_;
    std::size_t blockFrames_;
    HandOff<std::vector<std::int32_t>> blocks_;
    std::vector<std::int32_t> current_;  // the block last handed out
    bool holding_ = false;
    std::thread reader_;
};

class WriteBehind {
public:
    // Starts a writer for `out`, which must outlive this object and not be
    // used by anyone else meanwhile.
    explicit WriteBehind(OutputSound& out);
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    ~WriteBehind();  // drops what is not written yet and stops the writer

    // Encodes n samples and hands them to the writer, in order; rethrows the
    // writer's error (a CliError) from an earlier block.
    void write(const std::int32_t* samples, std::size_t n);
    // Waits for every block, then completes the file; rethrows the writer's
    // error, or throws CliError when the file cannot be completed.
    void finish();

private:
    void writeInBackground();

    OutputSound& out_;
    HandOff<OutputSound::Encoded> blocks_;
    std::thread writer_;
};

}  // namespace pelora_cli
