#pragma once
// Audio files through libsndfile, as mono int32 samples at the engine's scale
// for a width of 1 to 4 bytes (1-byte data at 16-bit scale).

#include <sndfile.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelora_cli {

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
struct StdioCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

inline constexpr std::uint32_t kMinSampleRate = 250;
// The pitch search grows with the rate; beyond this a job would crawl.
inline constexpr std::uint32_t kMaxSampleRate = 192000;

class InputSound {
public:
    // Opens path ("-" for standard input) and checks that it is audio the tool
    // can convert. Throws CliError with the reason.
    explicit InputSound(const std::string& path);
    // The same checks over bytes in memory (libsndfile's virtual I/O), for
    // callers that hold the file already; `bytes` must outlive the object.
    InputSound(const std::uint8_t* bytes, std::size_t size, const std::string& name);
    InputSound(const InputSound&) = delete;
    InputSound& operator=(const InputSound&) = delete;

    const SF_INFO& info() const { return info_; }
    std::uint16_t engineWidth() const { return width_; }
    bool isFloat() const { return float_; }
    std::int64_t frames() const { return info_.frames; }

    // Reads up to `frames` frames, mixed down to mono, into `out`. Returns the
    // frames read, 0 at the end. Throws CliError for undecodable data.
    std::size_t readMono(std::int32_t* out, std::size_t frames);

    struct MemoryFile {
        const std::uint8_t* data;
        sf_count_t size;
        sf_count_t position;
    };

private:
    void checkOpened();

    std::string path_;
    MemoryFile memory_{};
    std::unique_ptr<std::FILE, StdioCloser> spool_;  // standard input copied here when it cannot seek
    SndfileHandle file_;
    SF_INFO info_{};
    std::uint16_t width_ = 2;
    bool float_ = false;
    std::int64_t framesRead_ = 0;
    std::vector<int> intBuffer_;
    std::vector<short> shortBuffer_;
    std::vector<double> doubleBuffer_;
};

class OutputSound {
public:
    // Writes mono audio to fd in the format `format`, holding engine samples of
    // `width` bytes. Throws CliError when libsndfile refuses.
    //
    // Encoding and the system calls run on one background thread, so that
    // they overlap the conversion; blocks are written in the order given.
    OutputSound(int fd, const std::string& name, int format, int sampleRate, std::uint16_t width);
    OutputSound(const OutputSound&) = delete;
    OutputSound& operator=(const OutputSound&) = delete;
    ~OutputSound();  // waits for the blocks handed over; errors are dropped

    // Hands over n samples; throws CliError if an earlier block failed.
    void write(const std::int32_t* samples, std::size_t n);
    // Waits for every block, then completes the file; throws CliError when a
    // block could not be written or the file cannot be completed.
    void close();

private:
    // One block in libsndfile's sample type for the output.
    struct Block {
        std::vector<short> shorts;
        std::vector<int> ints;
        std::vector<double> doubles;
        std::size_t frames = 0;
    };
    // Blocks handed over but not yet written, at most: enough to ride out
    // a slow write, few enough to keep memory small. The writer is woken (a
    // system call) only once kWakeAt are waiting, and then writes them all.
    static constexpr std::size_t kMaxBlocksInFlight = 4;
    static constexpr std::size_t kWakeAt = 2;

    void fill(Block& block, const std::int32_t* samples, std::size_t n) const;
    bool writeBlock(const Block& block);
    void writeInBackground();
    void stopWorker();

    std::string name_;
    SndfileHandle file_;
    std::uint16_t width_;
    bool float_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Block>> pending_;
    std::vector<std::unique_ptr<Block>> spare_;
    std::size_t inFlight_ = 0;
    bool stopping_ = false;
    std::string failure_;  // the first write error; empty while all is well
    std::thread worker_;
};

// The libsndfile format for the output: container from the output's
// extension (the input's when it says nothing), sample format following the
// input's where the container allows it. Throws CliError if none fits.
int chooseOutputFormat(const std::string& outputPath, const SF_INFO& input, std::uint16_t width, bool isFloat);

}  // namespace pelora_cli
