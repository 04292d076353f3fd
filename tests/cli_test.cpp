// Runs the built pelora binary on generated files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "pelora/fast_convertor.hpp"
#include "reference.hpp"
#include "support.hpp"
#include "tool_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using CliRun = ToolRun;

class Cli : public ToolTest {
protected:
    // Runs the tool through the shell (so args may redirect), after `setup`
    // (shell commands such as a ulimit), and collects its stderr.
    CliRun pelora(const std::string& args, const std::string& setup = "") const {
        return shell("sh -c '" + setup + " exec " + PELORA_CLI + " " + args + "'");
    }

    // Starts the tool without a shell, stderr to a file; `prepare` runs in
    // the child just before the tool (to set signals, descriptors, the user).
    pid_t start(const std::vector<std::string>& args, const std::function<void()>& prepare = {}) const {
        const std::string errFile = path("stderr.txt");
        const pid_t pid = fork();
        if (pid != 0) return pid;
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(err, STDERR_FILENO);
        close(err);
        if (prepare) prepare();
        std::vector<char*> argv{const_cast<char*>(PELORA_CLI)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(PELORA_CLI, argv.data());
        _exit(127);
    }

    // Waits for a started run; status as a shell gives it (128 + a signal).
    CliRun finish(pid_t pid, rusage* usage = nullptr) const {
        int raw = 0;
        rusage ignored{};
        wait4(pid, &raw, 0, usage ? usage : &ignored);
        const std::string err = takeStderr();
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), err};
    }

    CliRun run(const std::vector<std::string>& args, const std::function<void()>& prepare = {}) const {
        return finish(start(args, prepare));
    }

    // Writes mono samples at 16-bit scale, duplicated on every channel.
    void writeSound(const std::string& name, int format, int channels, int rate,
                    const std::vector<std::int32_t>& samples) const {
        std::vector<int> frames;
        for (const std::int32_t s : samples) {
            for (int c = 0; c < channels; ++c) frames.push_back(s << 16);
        }
        writeFrames(name, format, channels, rate, frames);
    }

    // Writes interleaved frames as they are (short, int or float samples).
    template <class Sample>
    void writeFrames(const std::string& name, int format, int channels, int rate,
                     const std::vector<Sample>& interleaved) const {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        SNDFILE* f = sf_open(path(name).c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr) << name << ": " << sf_strerror(nullptr);
        const auto frames = static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels));
        if constexpr (std::is_same_v<Sample, short>) sf_writef_short(f, interleaved.data(), frames);
        if constexpr (std::is_same_v<Sample, int>) sf_writef_int(f, interleaved.data(), frames);
        if constexpr (std::is_same_v<Sample, float>) sf_writef_float(f, interleaved.data(), frames);
        sf_close(f);
    }

    static SF_INFO infoOf(const std::string& file) {
        SF_INFO info{};
        SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
        if (f) sf_close(f);
        return info;
    }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

};

std::vector<std::uint8_t> readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(Cli, GoodConversionsHaveTheExpectedLengthAndFormat) {
    struct Case { const char* in; const char* out; int format; int channels; int expectSubtype; };
    const std::vector<Case> cases{
        {"a.wav", "a-out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, SF_FORMAT_PCM_16},
        {"b.wav", "b-out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, SF_FORMAT_PCM_U8},
        {"c.wav", "c-out.flac", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, SF_FORMAT_PCM_24},
        {"d.flac", "d-out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, SF_FORMAT_PCM_16},
        {"e.flac", "e-out.wav", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, 1, SF_FORMAT_PCM_U8},
        {"f.flac", "f-out", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, SF_FORMAT_PCM_24},
        {"g.wav", "g-out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, SF_FORMAT_FLOAT},
    };
    for (const int rate : {16000, 44100}) {
        const auto speech = reference::speechLike(static_cast<std::size_t>(rate) * 2, 8, rate);
        const double frame = 2.0 * (rate / 60);
        for (const auto& c : cases) {
            writeSound(c.in, c.format, c.channels, rate, speech);
            for (const double ratio : {0.6, 1.8}) {
                const CliRun r = pelora("-q -r " + std::to_string(ratio) + " " + path(c.in) + " " + path(c.out));
                ASSERT_EQ(r.status, 0) << c.in << ": " << r.err;
                EXPECT_EQ(r.err, "") << "--quiet";
                const SF_INFO out = infoOf(path(c.out));
                EXPECT_EQ(out.channels, c.channels) << c.out;
                EXPECT_EQ(out.samplerate, rate) << c.out;
                EXPECT_EQ(out.format & SF_FORMAT_SUBMASK, c.expectSubtype) << c.out;
                // About (n - frame) / ratio + frame, within a period.
                const double expected = (2.0 * rate - frame) / ratio + frame;
                EXPECT_NEAR(static_cast<double>(out.frames), expected, frame / 2 + 2) << c.out << " at " << ratio;
                // No chunk that stamps the time of writing (a float WAV's PEAK):
                // the same input always gives the same bytes.
                const auto bytes = readFile(path(c.out));
                const std::string peak = "PEAK";
                EXPECT_EQ(std::search(bytes.begin(), bytes.end(), peak.begin(), peak.end()), bytes.end()) << c.out;
            }
        }
    }
}

TEST_F(Cli, WavAndRawModesEqualTheLibraryCall) {
    const auto samples = reference::speechLike(60000, 2);
    const auto pcm = support::encode(samples);
    writeFile(path("in.raw"), pcm);
    writeSound("in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, samples);
    for (const double ratio : {0.5, 0.8, 1.0, 1.25, 2.0, 3.0}) {
        const auto expected = PeloraDotNet::FastConvertor().GetConverted(pcm, ratio);
        const std::string r = std::to_string(ratio);
        ASSERT_EQ(pelora("--raw -q -r " + r + " " + path("in.raw") + " " + path("out.raw")).status, 0);
        EXPECT_EQ(readFile(path("out.raw")), expected) << ratio;
        ASSERT_EQ(pelora("--raw -q -r " + r + " - - < " + path("in.raw") + " > " + path("pipe.raw")).status, 0);
        EXPECT_EQ(readFile(path("pipe.raw")), expected) << ratio;
        ASSERT_EQ(pelora("-q -r " + r + " " + path("in.wav") + " " + path("out.wav")).status, 0);
        const auto wav = readFile(path("out.wav"));
        ASSERT_GE(wav.size(), 44u);
        EXPECT_EQ(std::vector<std::uint8_t>(wav.end() - static_cast<std::ptrdiff_t>(expected.size()), wav.end()), expected);
        EXPECT_EQ(infoOf(path("out.wav")).frames, static_cast<sf_count_t>(expected.size() / 2));
        ASSERT_EQ(pelora("-q -r " + r + " - - < " + path("in.wav") + " > " + path("pipe.wav")).status, 0);
        EXPECT_EQ(readFile(path("pipe.wav")), wav);
    }
}

// Dozens of blocks pass through the background writer: each lands once and
// in order. (Its name puts it in the ThreadSanitizer run.)
TEST_F(Cli, WriterThreadsKeepEveryBlockInOrder) {
    const auto samples = reference::speechLike(400000, 9);
    const auto expected = PeloraDotNet::FastConvertor().GetConverted(support::encode(samples), 0.5);
    writeSound("in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, samples);
    ASSERT_EQ(pelora("-q -r 0.5 " + path("in.wav") + " " + path("out.wav")).status, 0);
    const auto wav = readFile(path("out.wav"));
    ASSERT_GT(wav.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), wav.end() - static_cast<std::ptrdiff_t>(expected.size())));
}

TEST_F(Cli, BadInputsFailWithAReasonAndNoOutput) {
    writeSound("ok.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::tone(5000));
    writeSound("low.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 200, reference::tone(5000));
    writeSound("96k.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 96000, reference::tone(5000));
    writeFile(path("noise.wav"), std::vector<std::uint8_t>(3000, 0x5C));
    writeFile(path("empty.wav"), {});
    auto whole = readFile(path("ok.wav"));
    writeFile(path("cut.wav"), std::vector<std::uint8_t>(whole.begin(), whole.begin() + 4000));
    fs::create_directories(dir_ / "folder");
    writeFile(path("locked.wav"), whole);
    fs::permissions(dir_ / "locked.wav", fs::perms::none);
    const bool root = geteuid() == 0;

    struct Case { std::string args; int status; std::string message; };
    const std::string ok = path("ok.wav"), out = path("out.wav");
    std::vector<Case> cases{
        {"-r 0 " + ok + " " + out, 2, "--ratio must be a finite number above 0"},
        {"-r -1 " + ok + " " + out, 2, "--ratio must be a finite number above 0"},
        {"-r nan " + ok + " " + out, 2, "got 'nan'"},
        {"-r inf " + ok + " " + out, 2, "got 'inf'"},
        {"-r fast " + ok + " " + out, 2, "got 'fast'"},
        {ok + " " + out, 2, "--ratio is required"},
        {"", 2, "Usage: pelora [OPTIONS]"},
        {"--rate 1.5 " + ok + " " + out, 2, "--rate: '1.5' is no whole number: --rate is the output's sample rate"},
        {"-r 2 --rate 2 " + ok + " " + out, 2, "; the speed is -r (-r 1.5"},
        {"-r 2 " + ok, 2, "OUTPUT"},
        {"--force -r 1e-12 " + ok + " " + path("out.w64"), 2, "is too small"},
        {"-r 1e-12 " + ok + " " + out, 2, "give --force"},
        {"-r 2 " + ok + " " + path("out.sd2"), 2, "'.sd2' names no format pelora writes"},
        {"-r 2 " + path("missing.wav") + " " + out, 1, "missing.wav: No such file or directory"},
        {"-r 2 " + path("noise.wav") + " " + out, 1, "noise.wav: not a readable audio file"},
        {"-r 2 " + path("empty.wav") + " " + out, 1, "empty.wav: not a readable audio file"},
        {"-r 2 " + path("cut.wav") + " " + out, 1, "cut.wav: is truncated"},
        {"-r 2 " + path("low.wav") + " " + out, 1, "low.wav: a sample rate of 200 is refused: it must be 250 to 768000 per second"},
        {"-r 2 " + path("folder") + " " + out, 1, "folder: is a directory"},
        {"-r 2 " + ok + " " + path("nowhere/out.wav"), 1, "nowhere/out.wav: cannot create"},
        {"-r 2 " + ok + " " + ok, 1, "ok.wav: is the same file as the input"},
        {"-r 2 " + ok + " " + path("folder"), 2, "folder: is a folder; to convert into it under the input's name, "
                                                 "give it with -o: pelora -r 2 -o " + path("folder") + " " + ok},
        {"--raw -r 2 " + path("missing.raw") + " " + path("out.raw"), 1, "missing.raw: No such file or directory"},
        // Empty names name no file: refused before any work, not at the rename after it.
        {"-r 2 " + ok + " \"\"", 2, "the output is an empty name; name a file, or - for standard output"},
        {"-r 2 \"\" " + out, 2, "the input is an empty name; name a file, or - for standard input"},
        {"-r 2 -o " + path("out") + " " + ok + " \"\"", 2, "the input is an empty name"},
        {"-r 2 -o " + ok + " " + ok, 2, "ok.wav: is a file, not a folder; -o names the folder the outputs go into"},
    };
    if (!root) cases.push_back({"-r 2 " + path("locked.wav") + " " + out, 1, "locked.wav: Permission denied"});
    const auto before = files();
    for (const auto& c : cases) {
        const CliRun r = pelora(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.find("pelora: "), 0u) << r.err;
        EXPECT_EQ(files(), before) << "left a file behind: " << c.args;
    }
    EXPECT_EQ(readFile(ok), whole);
}

TEST_F(Cli, FailedRunKeepsAnExistingOutput) {
    writeFile(path("out.wav"), {1, 2, 3});
    writeFile(path("noise.wav"), std::vector<std::uint8_t>(3000, 0x5C));
    EXPECT_EQ(pelora("-r 2 " + path("noise.wav") + " " + path("out.wav")).status, 1);
    EXPECT_EQ(readFile(path("out.wav")), (std::vector<std::uint8_t>{1, 2, 3}));
}

// A write that fails part way (here at a file size limit), on the
// background writer or only when the encoder completes the file at close,
// ends the run with the reason; the old output stays, nothing is left.
TEST_F(Cli, FailedWriteKeepsAnExistingOutputAndLeavesNothingBehind) {
    writeSound("in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::speechLike(22050 * 4, 2));
    for (const char* out : {"out.wav", "out.flac", "out.caf", "out.ogg", "out.mp3", "out.sds", "out.aiff", "out.au",
                            "out.w64", "out.raw"}) {
        writeFile(path(out), {4, 5, 6});
        // ulimit -f counts 512-byte blocks: 8 KB, far below any output.
        const CliRun r = pelora("-r 0.5 " + path("in.wav") + " " + path(out), "ulimit -f 16;");
        EXPECT_EQ(r.status, 1) << out << ": " << r.err;
        EXPECT_NE(r.err.find("cannot write"), std::string::npos) << out << ": " << r.err;
        EXPECT_EQ(readFile(path(out)), (std::vector<std::uint8_t>{4, 5, 6})) << out;
        EXPECT_EQ(files(), (std::vector<std::string>{"in.wav", out})) << out;
        fs::remove(path(out));
    }
}

// Signals as a plain shell leaves them to a program, whatever the test
// runner was started with (a background job starts with SIGINT ignored).
void defaultSignals() {
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A WAV stream of unknown length, fed to the tool through a FIFO by the
// test itself: the run cannot end before the FIFO is closed, however fast or
// slow the machine, and a feed that returns has been taken by the tool.
class HeldInput {
public:
    explicit HeldInput(const std::string& fifo) : fifo_(fifo) {
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const auto bytes = support::encode(reference::speechLike(22050, 6));
        chunk_.assign(bytes.begin(), bytes.end());
        // A tool that dies early is a failed write, not a dead test.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &callerPipe_);
    }
    ~HeldInput() {
        close();
        unlink(fifo_.c_str());
        sigaction(SIGPIPE, &callerPipe_, nullptr);
    }
    // Opens the FIFO (once the tool opens its end) and writes the header and
    // `bytes` of samples; false when the tool stopped reading.
    bool feed(std::size_t bytes) {
        if (fd_ < 0) {
            fd_ = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
            std::uint8_t header[44] = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                       16, 0, 0, 0, 1, 0, 1, 0, 0x22, 0x56, 0, 0, 0x44, 0xAC, 0, 0, 2, 0, 16, 0,
                                       'd', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF};
            if (fd_ < 0 || !put(header, sizeof header)) return false;
        }
        for (std::size_t done = 0; done < bytes; done += chunk_.size()) {
            if (!put(chunk_.data(), std::min(chunk_.size(), bytes - done))) return false;
        }
        fed_ += bytes;
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::size_t fedFrames() const { return fed_ / 2; }

    // Far more than the tool holds in its buffers before it converts: once
    // fed, the run is converting, its output open.
    static constexpr std::size_t kPastTheBuffers = std::size_t{4} << 20;

private:
    bool put(const std::uint8_t* data, std::size_t n) {
        while (n > 0) {
            const ssize_t w = write(fd_, data, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    std::string fifo_;
    std::vector<std::uint8_t> chunk_;
    int fd_ = -1;
    std::size_t fed_ = 0;
    struct sigaction callerPipe_ {};
};

// Every signal that ends a run, SIGKILL included, leaves neither a
// temporary file nor a changed output.
TEST_F(Cli, SignalledRunLeavesNothingBehind) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                          SIGKILL}) {
        writeFile(path("out.wav"), {7, 7, 7});
        HeldInput input(path("in.fifo"));
        const pid_t pid = start({"-q", "-r", "1.5", path("in.fifo"), path("out.wav")}, defaultSignals);
        ASSERT_TRUE(input.feed(HeldInput::kPastTheBuffers)) << strsignal(sig) << ": the run ended early";
        kill(pid, sig);
        const CliRun r = finish(pid);
        EXPECT_EQ(r.status, 128 + sig) << strsignal(sig) << ": " << r.err;
        input.close();
        EXPECT_EQ(readFile(path("out.wav")), (std::vector<std::uint8_t>{7, 7, 7})) << strsignal(sig);
        EXPECT_EQ(files(), (std::vector<std::string>{"in.fifo", "out.wav"})) << strsignal(sig);
    }
}

// A signal the caller ignored (nohup's SIGHUP, a SIGPIPE) stays ignored: the
// run goes on, and a write to a pipe nobody reads is an error, not a death.
TEST_F(Cli, SignalsTheCallerIgnoredStayIgnored) {
    {
        HeldInput input(path("in.fifo"));
        const pid_t pid = start({"-q", "-r", "2", path("in.fifo"), path("out.wav")}, [] {
            defaultSignals();
            signal(SIGHUP, SIG_IGN);
        });
        ASSERT_TRUE(input.feed(HeldInput::kPastTheBuffers));
        kill(pid, SIGHUP);
        // Taken after the signal: the run outlived it.
        EXPECT_TRUE(input.feed(HeldInput::kPastTheBuffers)) << "the run ended at SIGHUP";
        input.close();
        const CliRun hup = finish(pid);
        EXPECT_EQ(hup.status, 0) << hup.err;
        EXPECT_NEAR(infoOf(path("out.wav")).frames, static_cast<double>(input.fedFrames()) / 2, 22050.0);
    }

    writeSound("in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::speechLike(22050 * 3, 6));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    close(pipeFds[0]);  // nobody reads
    const CliRun r = run({"-q", "-r", "2", path("in.wav"), "-"}, [&] {
        defaultSignals();
        signal(SIGPIPE, SIG_IGN);
        dup2(pipeFds[1], STDOUT_FILENO);
    });
    close(pipeFds[1]);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Broken pipe"), std::string::npos) << r.err;
}

TEST_F(Cli, SummaryNamesTheChannelsAndHelpShowsAnExample) {
    writeSound("st.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 22050, reference::tone(8000));
    const CliRun r = pelora("-r 1.5 " + path("st.wav") + " " + path("out.wav"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(" at 22050 Hz, stereo (ratio 1.5)"), std::string::npos) << r.err;
    const CliRun mono = pelora("--mono -r 1.5 " + path("st.wav") + " " + path("out.wav"));
    EXPECT_NE(mono.err.find(" at 22050 Hz, mono (ratio 1.5)"), std::string::npos) << mono.err;
    EXPECT_EQ(pelora("--help > " + path("help.txt")).status, 0);
    const auto help = readFile(path("help.txt"));
    EXPECT_NE(std::string(help.begin(), help.end()).find("pelora --ratio 1.5"), std::string::npos);
    EXPECT_EQ(pelora("--version > " + path("v.txt")).status, 0);
}

// A canonical 44-byte WAV header, with every field settable so that it can lie.
std::vector<std::uint8_t> wavHeader(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t rate,
                                    std::uint16_t bits, std::uint32_t dataBytes) {
    std::vector<std::uint8_t> h;
    auto put32 = [&h](std::uint32_t v) { for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(v >> (8 * i))); };
    auto put16 = [&h](std::uint16_t v) { h.push_back(static_cast<std::uint8_t>(v)); h.push_back(static_cast<std::uint8_t>(v >> 8)); };
    auto tag = [&h](const char* t) { for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(t[i])); };
    const auto align = static_cast<std::uint16_t>(channels * (bits / 8));
    tag("RIFF"); put32(36 + dataBytes); tag("WAVE");
    tag("fmt "); put32(16); put16(formatTag); put16(channels); put32(rate); put32(rate * align); put16(align); put16(bits);
    tag("data"); put32(dataBytes);
    return h;
}

std::vector<std::uint8_t> withData(std::vector<std::uint8_t> header, std::size_t bytes, std::uint8_t fill = 0x10) {
    header.insert(header.end(), bytes, fill);
    return header;
}

TEST_F(Cli, CraftedFilesGetAClearAnswer) {
    constexpr std::uint16_t kPcm = 1, kFloat = 3;
    // The same noise for every run: a failure can be replayed.
    auto noiseAfter = [](std::vector<std::uint8_t> head) {
        std::uint32_t x = 12345;
        for (int i = 0; i < 20000; ++i) {
            x = x * 1664525u + 1013904223u;
            head.push_back(static_cast<std::uint8_t>(x >> 24));
        }
        return head;
    };
    std::vector<std::uint8_t> nanFloats = wavHeader(kFloat, 1, 8000, 32, 4000);
    for (int i = 0; i < 1000; ++i) {
        const float v = i == 500 ? std::numeric_limits<float>::quiet_NaN()
                                 : i == 700 ? std::numeric_limits<float>::infinity() : 0.25f;
        const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
        nanFloats.insert(nanFloats.end(), b, b + 4);
    }
    // AU: a 24-byte big-endian header whose channel count is 32 bits wide.
    std::vector<std::uint8_t> au{'.', 's', 'n', 'd', 0, 0, 0, 24, 0, 0, 0x0F, 0xA0, 0, 0, 0, 3, 0, 0, 0x1F, 0x40,
                                 0x00, 0x01, 0x86, 0xA0};  // 100,000 channels
    au.resize(au.size() + 4000, 0);
    struct Crafted { const char* name; std::vector<std::uint8_t> bytes; int status; const char* message; };
    const std::vector<Crafted> table{
        {"zero-channels.wav", withData(wavHeader(kPcm, 0, 8000, 16, 2000), 2000), 1, "not a readable audio file"},
        {"100000-channels.au", au, 1, "not a readable audio file"},
        {"declares-more.wav", withData(wavHeader(kPcm, 1, 8000, 16, 100000000), 2000), 1, "is truncated"},
        {"rate-0.wav", withData(wavHeader(kPcm, 1, 0, 16, 2000), 2000), 1,
         "rate-0.wav: not a readable audio file (its header gives no sample rate or channel count that can be read)"},
        {"float-16-bits.wav", withData(wavHeader(kFloat, 1, 8000, 16, 2000), 2000), 1,
         "float-16-bits.wav: not a readable audio file (its header contradicts itself: a data offset, size or sample"},
        {"rate-1.wav", withData(wavHeader(kPcm, 1, 1, 16, 2000), 2000), 1, "a sample rate of 1 is refused"},
        {"rate-249.wav", withData(wavHeader(kPcm, 1, 249, 16, 2000), 2000), 1, "a sample rate of 249 is refused"},
        {"rate-max.wav", withData(wavHeader(kPcm, 1, 4294967295u, 16, 2000), 2000), 1,
         "rate-max.wav: not a readable audio file (its header gives no sample rate"},
        {"nan-floats.wav", nanFloats, 1, "is not a finite number"},
        {"empty.wav", {}, 1, "not a readable audio file"},
        // Sizes past 2 GiB that no streaming writer uses as a placeholder.
        {"declares-3g.wav", withData(wavHeader(kPcm, 1, 8000, 16, 3000000000u), 4000), 1, "is truncated"},
        {"rate-1e9.wav", withData(wavHeader(kPcm, 1, 1000000000, 16, 2000), 2000), 1, "a sample rate of 1000000000 is refused"},
        {"9-channels.wav", withData(wavHeader(kPcm, 9, 8000, 16, 18000), 18000), 1, "9 channels are refused"},
        {"65535-channels.wav", withData(wavHeader(kPcm, 65535, 8000, 16, 4000), 4000), 1, "not a readable audio file"},
        // Noise behind the first bytes of an MP3, an MP4 and an Ogg stream.
        {"noise.mp3", noiseAfter({}), 1, "noise.mp3: not a readable audio file"},
        {"noise-id3.mp3", noiseAfter({'I', 'D', '3', 3, 0, 0, 0, 0, 0, 16}), 1, "noise-id3.mp3: not a readable audio file"},
        {"noise-frame.mp3", noiseAfter({0xFF, 0xFB, 0x90, 0}), 1, "noise-frame.mp3: not a readable audio file"},
        {"noise.m4a", noiseAfter({0, 0, 0, 24, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '}), 1, "noise.m4a: not a readable"},
        {"noise.ogg", noiseAfter({'O', 'g', 'g', 'S'}), 1, "noise.ogg: not a readable audio file"},
    };
    for (const auto& c : table) {
        writeFile(path(c.name), c.bytes);
        const CliRun r = pelora("-r 2 " + path(c.name) + " " + path("out.wav"));
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": one line: " << r.err;
        EXPECT_EQ(r.err.find("nternal error"), std::string::npos) << c.name << ": the file's fault: " << r.err;
        EXPECT_FALSE(fs::exists(path("out.wav"))) << c.name;
        EXPECT_EQ(readFile(path(c.name)), c.bytes) << c.name << " was changed";
    }
    const auto leftovers = files();
    for (const auto& f : leftovers) EXPECT_EQ(f.find(".pelora-"), std::string::npos) << f;
}

TEST_F(Cli, OddDataChunksAndEightBitDataConvert) {
    struct Good { const char* name; std::vector<std::uint8_t> bytes; };
    std::vector<std::uint8_t> odd = wavHeader(1, 1, 8000, 16, 20001);
    const auto toneBytes = support::encode(reference::tone(10000, 9000.0, 150.0, 8000.0));
    odd.insert(odd.end(), toneBytes.begin(), toneBytes.end());
    odd.push_back(0x00);  // the odd byte, then the pad byte
    odd.push_back(0x00);
    std::vector<std::uint8_t> u8 = wavHeader(1, 1, 8000, 8, 10000);
    for (const std::int32_t v : reference::tone(10000, 100.0, 150.0, 8000.0)) u8.push_back(static_cast<std::uint8_t>(v + 128));
    for (const auto& c : {Good{"odd.wav", odd}, Good{"u8.wav", u8}}) {
        writeFile(path(c.name), c.bytes);
        const CliRun r = pelora("-q -r 2 " + path(c.name) + " " + path("out.wav"));
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_NEAR(static_cast<double>(infoOf(path("out.wav")).frames), (10000.0 - 266) / 2 + 266, 134) << c.name;
        fs::remove(path("out.wav"));
    }
}

// Outputs a container cannot record are refused before any work. (The file
// size limit turns a run that starts regardless into a quick failure.)
TEST_F(Cli, OutputsTheContainerCannotHoldAreRefusedUpFront) {
    writeSound("second.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::tone(22050));
    struct Case { const char* ratio; const char* out; std::vector<const char*> messages; };
    const std::vector<Case> cases{
        {"0.00001", "huge.wav", {"beyond the 4 GiB limit", "about 4410"}},
        {"0.00001", "huge.wavex", {"beyond the 4 GiB limit", "about 4410"}},
        {"0.00001", "huge.aiff", {"beyond the 4 GiB limit"}},
        {"0.00001", "huge.au", {"beyond the 4 GiB limit"}},
        {"0.00001", "huge.svx", {"beyond the 4 GiB limit"}},
        {"0.0000001", "huge.flac", {"beyond the 2^36 samples", "about 2205"}},
        // Absurd sizes are not spelled out to the last of 300 digits.
        {"1e-300", "absurd.wav", {"would be too large, beyond the 4 GiB limit"}},
        {"1e-300", "absurd.flac", {"would be too large, beyond the 2^36 samples"}},
    };
    for (const auto& c : cases) {
        const CliRun r = pelora(std::string("--force -r ") + c.ratio + " " + path("second.wav") + " " + path(c.out),
                                "ulimit -f 128;");
        EXPECT_EQ(r.status, 1) << c.out << ": " << r.err;
        for (const char* m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << c.out << ": " << r.err;
        EXPECT_EQ(files(), std::vector<std::string>{"second.wav"}) << c.out;
    }
}

}  // namespace

namespace {

// What a run writes to a regular file: the bytes every other kind of output
// must receive too.
class CliOutputs : public Cli {
protected:
    std::vector<std::uint8_t> reference(const std::string& in, const std::string& ext, const char* ratio = "2") {
        const std::string out = path("reference" + ext);
        EXPECT_EQ(run({"-q", "-r", ratio, in, out}).status, 0);
        auto bytes = readFile(out);
        fs::remove(out);
        return bytes;
    }
};

// An output that exists and is not a regular file is written to, never
// replaced: devices, FIFOs and descriptor paths keep being what they are.
TEST_F(CliOutputs, SpecialFilesAreWrittenToNotReplaced) {
    writeSound("in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::speechLike(22050, 3));
    const std::string in = path("in.wav");
    const auto expected = reference(in, ".wav");

    // Descriptor paths, with standard output on a file.
    for (const char* name : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"}) {
        const int fd = open(path("stdout.wav").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const CliRun r = run({"-q", "-r", "2", in, name}, [fd] { dup2(fd, STDOUT_FILENO); });
        close(fd);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(readFile(path("stdout.wav")), expected) << name;
    }

    // A FIFO, read on the other side.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    const pid_t reader = fork();
    if (reader == 0) {
        const int from = open(path("fifo").c_str(), O_RDONLY);
        const int to = open(path("from-fifo.wav").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char buffer[65536];
        for (ssize_t n; (n = read(from, buffer, sizeof buffer)) > 0;) {
            if (write(to, buffer, static_cast<std::size_t>(n)) != n) _exit(1);
        }
        _exit(0);
    }
    const CliRun fifo = run({"-q", "-r", "2", in, path("fifo")});
    waitpid(reader, nullptr, 0);
    EXPECT_EQ(fifo.status, 0) << fifo.err;
    EXPECT_TRUE(fs::is_fifo(path("fifo")));
    EXPECT_EQ(readFile(path("from-fifo.wav")), expected);

    // Devices. (As root a replaced /dev/null would break the whole machine.)
    const CliRun null = run({"-q", "-r", "2", in, "/dev/null"});
    EXPECT_EQ(null.status, 0) << null.err;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    const CliRun full = run({"-q", "-r", "2", in, "/dev/full"});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("/dev/full: cannot write: No space left on device"), std::string::npos) << full.err;
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// Copies a file into a descriptor on a child process.
pid_t feed(const std::string& file, int to) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const auto bytes = readFile(file);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(to, bytes.data() + done, bytes.size() - done);
        if (n <= 0) _exit(1);
        done += static_cast<std::size_t>(n);
    }
    _exit(0);
}

// An input that cannot seek (a FIFO, /dev/stdin on a pipe) is read as
// standard input is, whatever its format.
TEST_F(CliOutputs, InputsThatCannotSeekAreSpooled) {
    const auto speech = reference::speechLike(22050, 4);
    struct Case { const char* name; int format; };
    const std::vector<Case> cases{
        {"in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}, {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"in.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},          {"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    };
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    for (const auto& c : cases) {
        writeSound(c.name, c.format, 1, 22050, speech);
        const auto expected = reference(path(c.name), ".wav");
        ASSERT_GT(expected.size(), 1000u) << c.name;

        const pid_t writer = fork();
        if (writer == 0) {
            const int fd = open(path("fifo").c_str(), O_WRONLY);
            waitpid(feed(path(c.name), fd), nullptr, 0);
            _exit(0);
        }
        const CliRun fifo = run({"-q", "-r", "2", path("fifo"), path("out.wav")});
        waitpid(writer, nullptr, 0);
        EXPECT_EQ(fifo.status, 0) << c.name << ": " << fifo.err;
        EXPECT_EQ(readFile(path("out.wav")), expected) << c.name << " through a FIFO";

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t feeder = feed(path(c.name), fds[1]);
        close(fds[1]);
        const CliRun piped = run({"-q", "-r", "2", "/dev/stdin", path("out.wav")}, [&] { dup2(fds[0], STDIN_FILENO); });
        close(fds[0]);
        waitpid(feeder, nullptr, 0);
        EXPECT_EQ(piped.status, 0) << c.name << ": " << piped.err;
        EXPECT_EQ(readFile(path("out.wav")), expected) << c.name << " through /dev/stdin";
    }
}

// Piped input of a format that needs seeking (W64 here; WAV is read as it
// comes) is spooled in $TMPDIR, and a spool that cannot be written fails
// the run instead of converting what made it in.
TEST_F(Cli, TheInputSpoolGoesToTmpdirAndIsChecked) {
    writeSound("in.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 1, 22050, reference::speechLike(22050 * 3, 5));
    const std::string in = path("in.w64"), out = path("out.wav");
    const CliRun missing = pelora("-q -r 2 - " + out, "export TMPDIR=" + path("no-such-folder") + "; cat " + in + " |");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no-such-folder: cannot create a spool file"), std::string::npos) << missing.err;
    fs::create_directories(dir_ / "spool");
    const CliRun spooled = pelora("-q -r 2 - " + out, "export TMPDIR=" + path("spool") + "; cat " + in + " |");
    EXPECT_EQ(spooled.status, 0) << spooled.err;
    // The spool fills the 64 KB a file may grow to; the output would fit.
    const CliRun cut = pelora("-q -r 4 - " + path("small.wav"), "ulimit -f 128; cat " + in + " |");
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("input spool: cannot write"), std::string::npos) << cut.err;
    EXPECT_FALSE(fs::exists(path("small.wav")));
}

// A file cut short is refused, whatever its container, from the length its
// header declares against what it holds; a streamed file whose header
// declares no length (a placeholder) converts.
TEST_F(Cli, TruncationIsFoundInEveryContainer) {
    const auto speech = reference::speechLike(22050, 7);
    struct Case { const char* name; int format; };
    const std::vector<Case> cases{
        {"cut.au", SF_FORMAT_AU | SF_FORMAT_PCM_16},     {"cut.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
        {"cut.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},   {"cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"cut.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24}, {"cut.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},
        {"cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16}, {"cut.wavex", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16},
        {"cut.voc", SF_FORMAT_VOC | SF_FORMAT_PCM_16},
    };
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cut;
    for (const auto& c : cases) {
        writeSound(c.name, c.format, 1, 22050, speech);
        auto bytes = readFile(path(c.name));
        bytes.resize(bytes.size() * 6 / 10);
        cut.emplace_back(c.name, bytes);
    }
    // About a hundred small chunks before the audio, more than libsndfile's
    // log of the header has room for.
    std::vector<std::uint8_t> chunky = wavHeader(1, 1, 22050, 16, 44100);
    const std::vector<std::uint8_t> fmtAndData(chunky.begin() + 12, chunky.end());
    chunky.resize(12);
    for (int i = 0; i < 100; ++i) {
        const std::uint8_t chunk[] = {'j', 'u', 'n', 'k', 4, 0, 0, 0, 0, 0, 0, 0};
        chunky.insert(chunky.end(), std::begin(chunk), std::end(chunk));
    }
    chunky.insert(chunky.end(), fmtAndData.begin(), fmtAndData.end());
    chunky.resize(chunky.size() + 30000, 0x20);
    cut.emplace_back("chunky.wav", chunky);
    for (const auto& [name, bytes] : cut) {
        writeFile(path(name), bytes);
        const CliRun r = run({"-r", "2", path(name), path("out.wav")});
        EXPECT_EQ(r.status, 1) << name << ": " << r.err;
        // libsndfile itself refuses a CAF whose audio chunk is cut, and the
        // FLAC decoder a frame cut in two.
        const std::string reason = name == "cut.caf"    ? ": not a readable audio file"
                                   : name == "cut.flac" ? ": cannot decode"
                                                        : ": is truncated";
        EXPECT_NE(r.err.find(name + reason), std::string::npos) << name << ": " << r.err;
        EXPECT_FALSE(fs::exists(path("out.wav"))) << name;
    }

    // Placeholder lengths of streamed files, and a well-formed file, convert.
    auto streamed = [](std::vector<std::uint8_t> header, std::size_t bytes) { return withData(std::move(header), bytes); };
    std::vector<std::uint8_t> au{'.', 's', 'n', 'd', 0, 0, 0, 24, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 3, 0, 0, 0x56, 0x22,
                                 0, 0, 0, 1};
    // AU sizes libsndfile takes for no audio: 2 GiB less one, and 0.
    auto auSized = [&au](std::uint32_t size) {
        auto header = au;
        for (int i = 0; i < 4; ++i) header[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
        return header;
    };
    struct Whole { std::string name; std::vector<std::uint8_t> bytes; double frames; };
    const std::vector<Whole> whole{
        {"near-2g.au", streamed(auSized(0x7FFFFFFF), 30000), 15000},
        {"zero-size.au", streamed(auSized(0), 30000), 15000},
        {"unknown-size.wav", streamed(wavHeader(1, 1, 22050, 16, 0xFFFFFFFF), 30000), 15000},
        {"zero-size.wav", streamed(wavHeader(1, 1, 22050, 16, 0), 30000), 15000},
        {"near-2g.wav", streamed(wavHeader(1, 1, 22050, 16, 0x7FFFF000), 30000), 15000},
        {"unknown-size.au", streamed(au, 30000), 15000},
        {"chunky-whole.wav", withData(std::vector<std::uint8_t>(chunky.begin(), chunky.end() - 30000), 44100), 22050},
    };
    for (const auto& [name, bytes, frames] : whole) {
        writeFile(path(name), bytes);
        const CliRun r = run({"-q", "-r", "2", path(name), path("out.wav")});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        // Every byte after the header is audio: half as many frames come
        // out (and a few hundred more), whatever the header says of their length.
        EXPECT_NEAR(static_cast<double>(infoOf(path("out.wav")).frames), frames / 2 + 266, 300.0) << name;
        fs::remove(path("out.wav"));
        if (name.ends_with(".wav") || name.ends_with(".au")) {
            const CliRun piped = pelora("-q -r 2 - " + path("out.wav") + " < " + path(name));
            EXPECT_EQ(piped.status, 0) << name << " from a pipe: " << piped.err;
            EXPECT_NEAR(static_cast<double>(infoOf(path("out.wav")).frames), frames / 2 + 266, 300.0)
                << name << " from a pipe";
            fs::remove(path("out.wav"));
        }
    }
}

// A FLAC file whose metadata lies (a picture or comment block with lengths
// past its end, which libsndfile's decoder gives up on) is read past it to
// its audio; one whose blocks run past the end of the file, or whose total
// is more than its bytes can hold, was cut.
TEST_F(Cli, FlacMetadataThatLiesIsReadPastOrNamedAsACut) {
    writeSound("tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 22050, reference::tone(20000));
    const auto flac = readFile(path("tone.flac"));
    // A block of `type` after STREAMINFO (bytes 4 to 41), declaring `length` bytes.
    auto withBlock = [&](std::uint8_t type, std::vector<std::uint8_t> body, std::uint32_t length) {
        const std::uint8_t header[4] = {static_cast<std::uint8_t>((flac[4] & 0x80) | type),
                                        static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                                        static_cast<std::uint8_t>(length)};
        std::vector<std::uint8_t> bytes(flac);
        bytes[4] &= 0x7F;
        body.insert(body.begin(), std::begin(header), std::end(header));
        bytes.insert(bytes.begin() + 42, body.begin(), body.end());
        return bytes;
    };
    // A picture whose MIME type claims 4 GB; a comment block whose vendor string does.
    std::vector<std::uint8_t> picture{0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xF0};
    picture.resize(40, 0);
    std::vector<std::uint8_t> comment{0xF0, 0xFF, 0xFF, 0xFF};
    comment.resize(24, 'x');
    // STREAMINFO's 36-bit total (the low half of byte 21 and bytes 22 to 25) at its largest.
    auto lyingTotal = flac;
    lyingTotal[21] |= 0x0F;
    std::fill(lyingTotal.begin() + 22, lyingTotal.begin() + 26, 0xFF);
    struct Case { const char* name; std::vector<std::uint8_t> bytes; const char* message; };
    const std::vector<Case> cases{
        {"picture.flac", withBlock(6, picture, 40), nullptr},
        // Not "the output would be beyond the 4 GiB limit of this format".
        {"lying-total.flac", lyingTotal, "lying-total.flac: is truncated: its header declares 68719476735 frames of "
                                         "audio, more than its"},
        {"comment.flac", withBlock(4, comment, 24), nullptr},
        {"runs-past.flac", withBlock(1, std::vector<std::uint8_t>(16), 0xFFFFFF),
         "runs-past.flac: is truncated: its metadata block 2 ends at byte 16777261, past the end of the file"},
        {"cut-in-streaminfo.flac", std::vector<std::uint8_t>(flac.begin(), flac.begin() + 20),
         "cut-in-streaminfo.flac: is truncated: its metadata block 1 ends at byte 42, past the end of the file (20"},
    };
    ASSERT_EQ(run({"-q", "-r", "2", path("tone.flac"), path("whole.wav")}).status, 0);
    const sf_count_t whole = infoOf(path("whole.wav")).frames;
    for (const auto& c : cases) {
        writeFile(path(c.name), c.bytes);
        const CliRun r = run({"-q", "-r", "2", path(c.name), path("out.wav")});
        if (!c.message) {
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
            EXPECT_EQ(infoOf(path("out.wav")).frames, whole) << c.name;
        } else {
            EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(path("out.wav"))) << c.name;
        }
        fs::remove(path("out.wav"));
    }
}

// An input with no audio is refused, whatever the output holds: no format
// keeps an empty output as a file that reads again (FLAC and ADTS come out
// as nothing at all), and an input cut before its audio is not converted.
TEST_F(Cli, InputsThatGiveNoAudioAreRefusedWithNoOutput) {
    writeSound("none.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, {});
    writeSound("tone.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 1, 22050, reference::tone(5000));
    writeSound("tone.wavex", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 1, 22050, reference::tone(5000));
    // Cut inside the data chunk's size, in W64 and in WAVEX.
    auto w64 = readFile(path("tone.w64"));
    w64.resize(w64.size() - 5000 * 2 - 2);
    writeFile(path("header-cut.w64"), w64);
    auto wavex = readFile(path("tone.wavex"));
    wavex.resize(wavex.size() - 5000 * 3 - 2);
    writeFile(path("header-cut.wav"), wavex);
    writeFile(path("none.raw"), {});
    // An empty data chunk with tags after it: empty indeed, not a size left unfilled.
    auto tagsAfter = wavHeader(1, 1, 22050, 16, 0);
    for (const char c : std::string("LIST\x12\0\0\0INFOINAM\x06\0\0\0Hello\0", 26)) {
        tagsAfter.push_back(static_cast<std::uint8_t>(c));
    }
    writeFile(path("tags-after.wav"), tagsAfter);
    struct Case { std::string input; const char* ratio; const char* message; };
    const std::vector<Case> cases{
        {"none.wav", "1.5", "none.wav: holds no audio (0 frames); nothing to convert"},
        {"header-cut.w64", "1.5", "header-cut.w64: holds no audio"},
        {"header-cut.wav", "1.5", "header-cut.wav: holds no audio"},
        {"tags-after.wav", "1.5", "tags-after.wav: holds no audio"},
    };
    const auto before = files();
    for (const auto& c : cases) {
        for (const char* extension : {".wav", ".flac", ".aac", ".mp3", ".ogg", ".m4a", ".caf"}) {
            const std::string out = path(std::string("out") + extension);
            const CliRun r = run({"-r", c.ratio, path(c.input), out});
            EXPECT_EQ(r.status, 1) << c.input << " to " << extension << ": " << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.input << " to " << extension << ": " << r.err;
            EXPECT_EQ(files(), before) << c.input << " to " << extension << " left a file";
        }
        // Read as it comes, the same.
        const CliRun piped = pelora("-r " + std::string(c.ratio) + " - " + path("out.flac") + " < " + path(c.input));
        EXPECT_EQ(piped.status, 1) << c.input << " from a pipe: " << piped.err;
        EXPECT_NE(piped.err.find("standard input: "), std::string::npos) << piped.err;
        EXPECT_EQ(files(), before) << c.input << " from a pipe left a file";
    }
    // Headerless PCM is the block call's bytes: no input gives no output,
    // from a file and through a live pipe.
    const CliRun raw = pelora("--raw -q -r 2 " + path("none.raw") + " " + path("out.raw"));
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_TRUE(readFile(path("out.raw")).empty());
    const CliRun piped = pelora("--raw -q -r 2 - - < " + path("none.raw") + " > " + path("piped.raw"));
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(readFile(path("piped.raw")).empty());
}

// A closed standard descriptor is not taken by a file the run opens: a
// closed output is an error, a closed stderr changes nothing written.
TEST_F(CliOutputs, ClosedStandardDescriptorsAreNotWrittenThrough) {
    writeFile(path("in.raw"), support::encode(reference::speechLike(20000, 8)));
    const CliRun noStdout = run({"--raw", "-r", "2", path("in.raw"), "-"}, [] { close(STDOUT_FILENO); });
    EXPECT_EQ(noStdout.status, 1);
    EXPECT_NE(noStdout.err.find("standard output is closed"), std::string::npos) << noStdout.err;
    const CliRun noStdin = run({"--raw", "-r", "2", "-", path("out.raw")}, [] { close(STDIN_FILENO); });
    EXPECT_EQ(noStdin.status, 1);
    EXPECT_NE(noStdin.err.find("standard input is closed"), std::string::npos) << noStdin.err;
    EXPECT_FALSE(fs::exists(path("out.raw")));

    // Stereo input prints a note; with stderr closed it goes nowhere, and
    // in particular not into the spooled input.
    writeSound("st.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 22050, reference::speechLike(22050, 9));
    const auto expected = reference(path("st.wav"), ".wav");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t feeder = feed(path("st.wav"), fds[1]);
    close(fds[1]);
    const CliRun r = run({"-r", "2", "-", path("out.wav")}, [&] {
        dup2(fds[0], STDIN_FILENO);
        close(STDERR_FILENO);
    });
    close(fds[0]);
    waitpid(feeder, nullptr, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(path("out.wav")), expected);
}

// Runs `body` as the user nobody when the tests run as root (who may write
// anything, so that refusals would not show), else as the user running them.
void asOrdinaryUser() {
    if (geteuid() != 0) return;
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
}

// Replacing an output keeps its mode and owner, goes through symlinks to
// their target, refuses a file the user could not write, and in a folder the
// user cannot write to updates the file in place.
TEST_F(CliOutputs, ReplacingAnOutputKeepsWhatTheUserSet) {
    writeSound("in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::speechLike(22050, 10));
    const std::string in = path("in.wav");
    const auto expected = reference(in, ".wav");
    const std::vector<std::uint8_t> old{1, 2, 3};

    writeFile(path("private.wav"), old);
    fs::permissions(path("private.wav"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(run({"-q", "-r", "2", in, path("private.wav")}).status, 0);
    EXPECT_EQ(fs::status(path("private.wav")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(path("private.wav")), expected);

    writeFile(path("target.wav"), old);
    fs::create_symlink("target.wav", path("link.wav"));
    fs::create_symlink("new-target.wav", path("dangling.wav"));
    for (const char* link : {"link.wav", "dangling.wav"}) {
        const CliRun r = run({"-q", "-r", "2", in, path(link)});
        EXPECT_EQ(r.status, 0) << link << ": " << r.err;
        EXPECT_TRUE(fs::is_symlink(path(link))) << link;
        EXPECT_EQ(readFile(path(link)), expected) << link;
    }

    if (geteuid() == 0) {
        writeFile(path("theirs.wav"), old);
        ASSERT_EQ(chown(path("theirs.wav").c_str(), 65534, 65534), 0);
        EXPECT_EQ(run({"-q", "-r", "2", in, path("theirs.wav")}).status, 0);
        struct stat st {};
        ASSERT_EQ(stat(path("theirs.wav").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }

    // A folder of the ordinary user's, with a read-only file in it.
    const std::string mine = path("mine");
    fs::create_directories(mine);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0);
    }
    const std::string locked = mine + "/locked.wav";
    writeFile(locked, old);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(locked.c_str(), 65534, 65534), 0);
    }
    fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const CliRun refused = run({"-q", "-r", "2", in, locked}, asOrdinaryUser);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("locked.wav: cannot write: Permission denied"), std::string::npos) << refused.err;
    EXPECT_EQ(readFile(locked), old);

    // A writable file in a folder the user cannot write to: written in place.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(mine, fs::perms::owner_read | fs::perms::owner_exec);
    const CliRun inPlace = run({"-r", "2", in, locked}, asOrdinaryUser);
    EXPECT_EQ(inPlace.status, 0) << inPlace.err;
    EXPECT_NE(inPlace.err.find("the folder is not writable; writing the file in place"), std::string::npos)
        << inPlace.err;
    EXPECT_EQ(readFile(locked), expected);
    fs::permissions(mine, fs::perms::owner_all);
}

// An output that replaces a large file is written to the disk as it grows,
// and the old file's pages leave the cache meanwhile: the new file has the
// bytes a fresh one gets, and a run that fails past that point still leaves
// the old file as it was.
TEST_F(CliOutputs, ReplacingALargeOutputKeepsItsBytesAndTheOldOnesOnFailure) {
    // 48 kHz stereo slowed to half: 6 MB of output, 3 MB of old file.
    writeSound("in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, reference::speechLike(48000 * 16, 5, 48000.0));
    const std::string in = path("in.wav");
    const auto expected = reference(in, ".wav", "0.5");
    ASSERT_GT(expected.size(), 5u << 20);
    std::vector<std::uint8_t> old(3u << 20);
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(i * 7 + 1);

    writeFile(path("out.wav"), old);
    // ulimit -f counts 512-byte blocks: the write fails at 5 MiB.
    const CliRun cut = pelora("-q -r 0.5 " + in + " " + path("out.wav"), "ulimit -f 10240;");
    EXPECT_EQ(cut.status, 1) << cut.err;
    EXPECT_EQ(readFile(path("out.wav")), old);

    const CliRun whole = run({"-q", "-r", "0.5", in, path("out.wav")});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(readFile(path("out.wav")), expected);
    EXPECT_EQ(files(), (std::vector<std::string>{"in.wav", "out.wav"}));
}

// The temporary file's name does not grow with the output's, so an output
// name at the length limit works.
TEST_F(CliOutputs, OutputNamesAtTheLengthLimitWork) {
    writeSound("in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::speechLike(22050, 11));
    const std::string name = std::string(251, 'n') + ".wav";  // 255 bytes
    const CliRun r = run({"-q", "-r", "2", path("in.wav"), path(name)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path(name)), reference(path("in.wav"), ".wav"));
}

// --quiet silences what the decoders print on their own too.
TEST_F(Cli, QuietSilencesTheMp3DecodersNotes) {
    writeSound("in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 22050, reference::speechLike(22050 * 2, 12));
    auto bytes = readFile(path("in.mp3"));
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2),
              bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2 + 500), 0);
    writeFile(path("in.mp3"), bytes);
    // The decoder says nothing of the damage itself, even without -q: every
    // line on stderr is the tool's own.
    const CliRun loud = run({"-r", "2", path("in.mp3"), path("out.wav")});
    ASSERT_EQ(loud.status, 0) << loud.err;
    std::istringstream lines(loud.err);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("pelora: ", 0), 0u) << line;
    const CliRun quiet = run({"-q", "-r", "2", path("in.mp3"), path("out.wav")});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

// Out of memory (under an address-space cap) is a failure, never a copy of
// the input reported as converted. The sanitizers reserve far more address
// space than any cap that would still let the tool start.
TEST_F(Cli, OutOfMemoryFailsWithNoOutput) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address-space caps do not work under the sanitizers";
#endif
    std::vector<std::uint8_t> big(50000000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    writeFile(path("big.raw"), big);
    // Long enough to be read and written on threads of their own, whose
    // stacks the cap leaves no room for.
    writeSound("in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::speechLike(22050 * 8, 13));
    struct Case { std::string args; const char* capKb; };
    const std::vector<Case> cases{
        {"--raw -r 0.5 " + path("big.raw") + " " + path("out.raw"), "300000"},
        {"-r 0.5 " + path("in.wav") + " " + path("out.wav"), "20000"},
    };
    for (const auto& c : cases) {
        const CliRun r = pelora(c.args, std::string("ulimit -v ") + c.capKb + ";");
        EXPECT_EQ(r.status, 1) << c.args << ": " << r.err;
        EXPECT_EQ(r.err, "pelora: out of memory\n") << c.args;
        EXPECT_EQ(files(), (std::vector<std::string>{"big.raw", "in.wav"})) << c.args;
    }
}

// The stream holds back once enough output waits and the tool drains it as
// it comes, so memory stays flat however far a second of input is slowed.
TEST_F(Cli, MemoryStaysFlatAtTinyRatios) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory swamps the figure";
#endif
    writeSound("in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::speechLike(22050, 14));
    rusage usage{};
    // 1000 s of output, as FLAC to keep the file small.
    const CliRun r = finish(start({"-q", "--force", "-r", "0.001", path("in.wav"), path("out.flac")}), &usage);
    EXPECT_EQ(r.status, 0) << r.err;
    // Peak resident size in KB; the output alone would be 88 MB as int32.
    EXPECT_LT(usage.ru_maxrss, 60 * 1024);
}

// Reads a sound file's interleaved samples at 16-bit scale.
std::vector<short> samplesOf(const std::string& file, SF_INFO& info) {
    info = {};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) return {};
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);  // lossy decoders overshoot
    std::vector<short> samples(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_short(f, samples.data(), info.frames);
    sf_close(f);
    return samples;
}

std::vector<short> channelOf(const std::vector<short>& interleaved, int channels, int c) {
    std::vector<short> one;
    for (std::size_t i = static_cast<std::size_t>(c); i < interleaved.size(); i += static_cast<std::size_t>(channels)) {
        one.push_back(interleaved[i]);
    }
    return one;
}

// Every channel is kept, in step: channels that are copies of one signal come
// out as copies of that signal's mono output, in every lossless format.
TEST_F(Cli, StereoStaysStereoWithCopiesOfTheMonoOutput) {
    const auto speech = reference::speechLike(44100 * 2, 15, 44100);
    writeSound("mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, speech);
    struct Case { const char* in; int format; const char* out; };
    const std::vector<Case> cases{
        {"st.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.wav"},
        {"st.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "out.flac"},
        {"st.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, "out.caf"},
    };
    for (const char* ratio : {"0.8", "1.7"}) {
        ASSERT_EQ(run({"-q", "-r", ratio, path("mono.wav"), path("mono-out.wav")}).status, 0);
        SF_INFO monoInfo{};
        const auto monoOut = samplesOf(path("mono-out.wav"), monoInfo);
        for (const auto& c : cases) {
            for (const int channels : {2, 3}) {
                writeSound(c.in, c.format, channels, 44100, speech);
                const CliRun r = run({"-q", "-r", ratio, path(c.in), path(c.out)});
                ASSERT_EQ(r.status, 0) << c.in << ": " << r.err;
                SF_INFO info{};
                const auto out = samplesOf(path(c.out), info);
                EXPECT_EQ(info.channels, channels) << c.out;
                for (int ch = 0; ch < channels; ++ch) {
                    EXPECT_EQ(channelOf(out, channels, ch), monoOut) << c.out << " channel " << ch << " at " << ratio;
                }
            }
        }
    }
}

// Channels of different content stay in step: with the right channel half
// the left, every output frame keeps that relation (to rounding in lossless
// formats, closely in lossy ones), which channels spliced apart would not.
TEST_F(Cli, ChannelsOfDifferentContentStayAligned) {
    const std::size_t n = 44100 * 2;
    const auto speech = reference::speechLike(n, 16, 44100);
    std::vector<short> frames;  // 16-bit writes: libsndfile's Vorbis coder mangles loud 32-bit ones
    for (std::size_t i = 0; i < n; ++i) {
        // Half scale: lossy coders overshoot, and speechLike reaches 32768.
        frames.push_back(static_cast<short>(speech[i] / 2));
        frames.push_back(static_cast<short>(speech[i] / 4));
    }
    struct Case { const char* in; int format; bool lossless; };
    for (const auto& c : std::vector<Case>{{"in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
                                           {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
                                           {"in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false},
                                           {"in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, false}}) {
        writeFrames(c.in, c.format, 2, 44100, frames);
        // How far the coder itself bends the relation: R - L/2 over R, in energy.
        auto bend = [](const std::vector<short>& samples) {
            double error = 0, energy = 0, worst = 0;
            for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
                const double d = samples[i + 1] - samples[i] / 2.0;
                worst = std::max(worst, std::abs(d));
                error += d * d;
                energy += samples[i + 1] * static_cast<double>(samples[i + 1]);
            }
            return std::pair{worst, error / std::max(energy, 1.0)};
        };
        SF_INFO inInfo{};
        const double coderBend = bend(samplesOf(path(c.in), inInfo)).second;
        const std::string out = path(std::string("out") + (c.in + 2));
        for (const char* ratio : {"0.75", "1.5"}) {
            const CliRun r = run({"-q", "-r", ratio, path(c.in), out});
            ASSERT_EQ(r.status, 0) << c.in << ": " << r.err;
            SF_INFO outInfo{};
            const auto samples = samplesOf(out, outInfo);
            ASSERT_EQ(outInfo.channels, 2) << c.in;
            EXPECT_NEAR(static_cast<double>(outInfo.frames), n / std::stod(ratio), 2000) << c.in << " at " << ratio;
            const auto [worst, relative] = bend(samples);
            if (c.lossless) {
                EXPECT_LE(worst, 1.5) << c.in << " at " << ratio;
            } else {
                // Decoded, coded again: at most about twice the coder's own bend.
                EXPECT_LT(relative, 2.5 * coderBend + 0.01) << c.in << " at " << ratio << ", coder " << coderBend;
            }
        }
    }
}

// --mono mixes the channels down to their mean, as a mono file of that mean
// would convert.
TEST_F(Cli, MonoMixesDownToTheMean) {
    const auto a = reference::speechLike(22050, 18), b = reference::speechLike(22050, 19);
    std::vector<int> frames;
    std::vector<std::int32_t> mean;
    for (std::size_t i = 0; i < a.size(); ++i) {
        frames.push_back(a[i] << 16);
        frames.push_back(b[i] << 16);
        const std::int64_t sum = (std::int64_t{a[i]} << 16) + (std::int64_t{b[i]} << 16);
        mean.push_back(static_cast<std::int32_t>((sum >= 0 ? sum + 1 : sum - 1) / 2) >> 16);
    }
    writeFrames("st.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 22050, frames);
    writeSound("mean.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, mean);
    ASSERT_EQ(run({"-q", "--mono", "-r", "1.3", path("st.wav"), path("mixed.wav")}).status, 0);
    ASSERT_EQ(run({"-q", "-r", "1.3", path("mean.wav"), path("mean-out.wav")}).status, 0);
    EXPECT_EQ(readFile(path("mixed.wav")), readFile(path("mean-out.wav")));
    EXPECT_EQ(infoOf(path("mixed.wav")).channels, 1);

    // Beyond the channels the engine keeps apart, --mono is the way.
    writeSound("nine.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 9, 22050, a);
    const CliRun nine = run({"-r", "2", path("nine.wav"), path("nine-out.wav")});
    EXPECT_EQ(nine.status, 1);
    EXPECT_NE(nine.err.find("9 channels are refused: it must be 1 to 8; add --mono"), std::string::npos) << nine.err;
    EXPECT_EQ(run({"-q", "--mono", "-r", "2", path("nine.wav"), path("nine-out.wav")}).status, 0);
}

// Float audio keeps its level beyond full scale into a float output; an
// integer output clips it and says how many samples it clipped.
TEST_F(Cli, FloatAudioLouderThanFullScaleIsNotClippedSilently) {
    const auto speech = reference::speechLike(22050 * 2, 20);
    const double loudest = *std::max_element(speech.begin(), speech.end(), [](auto x, auto y) {
        return std::abs(x) < std::abs(y);
    });
    std::vector<float> frames;
    for (const std::int32_t s : speech) {
        const float v = static_cast<float>(1.65 * s / std::abs(loudest));  // peaks of 1.65
        frames.push_back(v);
        frames.push_back(-v);
    }
    writeFrames("loud.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 22050, frames);

    const CliRun r = run({"-r", "1.25", path("loud.wav"), path("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("clipped"), std::string::npos) << r.err;
    SF_INFO outInfo{};
    SNDFILE* o = sf_open(path("out.wav").c_str(), SFM_READ, &outInfo);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(outInfo.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    EXPECT_EQ(outInfo.channels, 2);
    std::vector<float> out(static_cast<std::size_t>(outInfo.frames * 2));
    sf_readf_float(o, out.data(), outInfo.frames);
    sf_close(o);
    float peak = 0;
    for (const float v : out) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 1.5f);
    EXPECT_LT(peak, 1.66f);

    const CliRun flac = run({"-r", "1.25", path("loud.wav"), path("out.flac")});
    ASSERT_EQ(flac.status, 0) << flac.err;
    const auto note = flac.err.find(" samples beyond full scale were clipped");
    ASSERT_NE(note, std::string::npos) << flac.err;
    EXPECT_EQ(std::count(flac.err.begin(), flac.err.end(), '\n'), 2) << "one note and the summary: " << flac.err;
    const auto count = std::stoll(flac.err.substr(flac.err.rfind(' ', note - 1) + 1));
    EXPECT_GT(count, 0);
    EXPECT_LT(count, static_cast<long long>(out.size()));
}

// Outputs get the mode a plain create gives under the caller's umask, every
// one of a batch of many converted at once as well as a single one.
TEST_F(Cli, OutputsGetTheModeOfAPlainCreate) {
    // Alike inputs, so that the workers reach their outputs at the same time.
    writeSound("in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 22050, reference::speechLike(22050, 21));
    fs::create_directories(dir_ / "in");
    std::vector<std::string> args{"-q", "-r", "2", "-j", "8", "--format", "wav", "-o", path("out")};
    for (int i = 0; i < 24; ++i) {
        const std::string name = path("in/" + std::to_string(i) + ".mp3");
        fs::copy_file(path("in.mp3"), name);
        args.push_back(name);
    }
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        fs::remove_all(dir_ / "out");
        fs::remove(path("single.wav"));
        const auto withMask = [mask] { umask(mask); };
        const CliRun batch = run(args, withMask);
        ASSERT_EQ(batch.status, 0) << batch.err;
        const CliRun single = run({"-q", "-r", "2", path("in.mp3"), path("single.wav")}, withMask);
        ASSERT_EQ(single.status, 0) << single.err;
        const mode_t expected = 0666 & ~mask;
        std::vector<std::string> outputs{path("single.wav")};
        for (const auto& e : fs::directory_iterator(dir_ / "out")) outputs.push_back(e.path().string());
        EXPECT_EQ(outputs.size(), 25u);
        for (const std::string& output : outputs) {
            struct stat st {};
            ASSERT_EQ(stat(output.c_str(), &st), 0) << output;
            EXPECT_EQ(st.st_mode & 07777, expected) << output;
        }
    }
}

// No output of a batch may be any of its inputs, by whatever name it is
// reached: a symlink or a hard link in the output folder to another input
// is refused before anything is written.
TEST_F(Cli, ABatchOutputThatIsAnotherInputIsRefused) {
    fs::create_directories(dir_ / "in");
    writeSound("in/a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::speechLike(2205, 22));
    writeSound("in/b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::speechLike(2205, 23));
    const auto a = readFile(path("in/a.wav")), b = readFile(path("in/b.wav"));
    struct Case { const char* what; std::function<void()> make; const char* message; };
    const std::vector<Case> cases{
        {"symlink to the other input", [&] { fs::create_symlink("../in/a.wav", path("out/b.wav")); },
         "in/b.wav: its output " },
        {"symlink to an input by its full path", [&] { fs::create_symlink(path("in/b.wav"), path("out/a.wav")); },
         "in/a.wav: its output "},
        {"hard link to the other input", [&] { fs::create_hard_link(path("in/b.wav"), path("out/a.wav")); },
         "in/a.wav: its output "},
        {"symlink to a symlink to an input", [&] {
             fs::create_symlink("../in/b.wav", path("out/c.wav"));
             fs::create_symlink("c.wav", path("out/a.wav"));
         }, "in/a.wav: its output "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out");
        c.make();
        const CliRun r = run({"-r", "2", "-o", path("out"), path("in/a.wav"), path("in/b.wav")});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("would replace the input "), std::string::npos) << r.err;
        EXPECT_EQ(readFile(path("in/a.wav")), a);
        EXPECT_EQ(readFile(path("in/b.wav")), b);
    }
    // The one case that is no hazard: a link to a file that is no input.
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    fs::create_symlink(path("elsewhere.wav"), path("out/a.wav"));
    const CliRun linked = run({"-q", "-r", "2", "-o", path("out"), path("in/a.wav"), path("in/b.wav")});
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_GT(infoOf(path("elsewhere.wav")).frames, 0);
}

// An option given an empty value is a mistake, not the option left out.
TEST_F(Cli, EmptyOptionValuesAreRefused) {
    writeSound("in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::speechLike(2205, 24));
    for (const char* option : {"--loudness", "--auto-gain", "--trim-silence", "--max-pause", "--format", "--rate",
                               "--output-dir", "--ratio"}) {
        const CliRun r = run({"-r", "2", option, "", path("in.wav"), path("out.wav")});
        EXPECT_EQ(r.status, 2) << option << ": " << r.err;
        EXPECT_NE(r.err.find(std::string(option) + ": is empty"), std::string::npos) << option << ": " << r.err;
        EXPECT_FALSE(fs::exists(path("out.wav"))) << option;
    }
}

// Option values that are no number, or that contradict another argument,
// are usage errors in words that say which and why, before any work.
TEST_F(Cli, OptionValuesThatConflictOrAreNoNumberAreNamed) {
    writeSound("in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::speechLike(2205, 24));
    writeFile(path("in.raw"), support::encode(reference::speechLike(2205, 24)));
    const std::string in = path("in.wav");
    struct Case { std::vector<std::string> args; const char* message; };
    const std::vector<Case> cases{
        {{"--format", "mp3", in, path("out.wav")}, "out.wav: its extension names wav, but the format asked for is mp3"},
        {{"--format", "aac", in, path("out.m4a")}, "give the output a .aac name, or leave the format out"},
        {{"--raw", in, path("out.raw")}, "in.wav: names a wav file, but --raw reads and writes headerless"},
        {{"--raw", path("in.raw"), path("out.flac")}, "out.flac: names a flac file, but --raw"},
        {{"--raw", "--mono", path("in.raw"), path("out.raw")}, "--raw is exactly the library's block call"},
        {{"--rate", "4294967296", in, path("out.wav")}, "--rate: a sample rate of 4294967296 is refused: it must be 250"},
        {{"--rate", "99999999999999999999999", in, path("out.wav")}, "a sample rate of 99999999999999999999999 is"},
        {{"--bitrate", "abc", in, path("out.opus")}, "--bitrate: 'abc' is no whole number of kbit/s"},
        {{"--bitrate", "1.5", in, path("out.opus")}, "--bitrate: '1.5' is no whole number of kbit/s"},
        {{"-j", "two", "-o", path("out"), in}, "--jobs: 'two' is no whole number of files"},
        {{"--loudness", "loud", in, path("out.wav")}, "--loudness: 'loud' is no number of LUFS"},
        {{"--max-pause", "1s", in, path("out.wav")}, "--max-pause: '1s' is no number of seconds"},
    };
    const auto before = files();
    for (const auto& c : cases) {
        std::vector<std::string> args{"-r", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliRun r = run(args);
        EXPECT_EQ(r.status, 2) << c.message << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(files(), before) << c.message << ": left a file";
    }
    // Formats that share a container are named by its extension.
    for (const auto& [format, out] : {std::pair{"wavex", "out.wav"}, {"rf64", "out.wav"}, {"opus", "out.ogg"},
                                      {"m4b", "out.m4a"}, {"flac", "out.audio"}}) {
        const CliRun r = run({"-q", "-r", "2", "--format", format, in, path(out)});
        EXPECT_EQ(r.status, 0) << format << " as " << out << ": " << r.err;
        EXPECT_TRUE(fs::exists(path(out))) << format << " as " << out;
        fs::remove(path(out));
    }
}

// A failure on "-" names the side it is on.
TEST_F(Cli, ErrorsNameStandardInputOrStandardOutput) {
    writeSound("in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::speechLike(2205, 25));
    writeFile(path("in.raw"), support::encode(reference::speechLike(2205, 25)));
    const auto from = [](const char* file) {
        return [file] {
            const int fd = open(file, O_RDONLY);
            dup2(fd, STDIN_FILENO);
        };
    };
    const auto to = [](const char* file) {
        return [file] {
            const int fd = open(file, O_WRONLY);
            dup2(fd, STDOUT_FILENO);
        };
    };
    struct Case { std::vector<std::string> args; std::function<void()> setup; const char* message; };
    const std::vector<Case> cases{
        {{"-r", "2", "-", path("out.wav")}, from("/dev/null"), "pelora: standard input: not a readable audio file"},
        {{"-r", "2", path("in.wav"), "-"}, to("/dev/full"), "pelora: standard output: cannot write: No space left"},
        {{"--raw", "-r", "2", path("in.raw"), "-"}, to("/dev/full"), "pelora: standard output: cannot write: No space"},
        {{"-r", "2", "--format", "wav", "-", "-"}, [&] { from("/dev/null")(); to("/dev/full")(); },
         "pelora: standard input: not a readable audio file"},
    };
    for (const auto& c : cases) {
        const CliRun r = run(c.args, c.setup);
        EXPECT_EQ(r.status, 1) << c.message << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("input/output"), std::string::npos) << r.err;
    }
}

// Standard input that no reader takes is refused from its first bytes, not
// spooled whole first: an input that never ends is refused all the same,
// and nothing is left in the spool's folder. (The file size limit stops a
// spool of it early, should one be made.)
TEST_F(Cli, UnreadableStandardInputIsRefusedFromItsFirstBytes) {
    fs::create_directories(dir_ / "spool");
    const std::string spool = path("spool");
    const auto endlessZeros = [] {
        int fds[2];
        if (pipe(fds) != 0) _exit(126);
        if (fork() == 0) {
            close(fds[0]);
            static const char zeros[65536] = {};
            while (write(fds[1], zeros, sizeof zeros) > 0) {
            }
            _exit(0);
        }
        close(fds[1]);
        dup2(fds[0], STDIN_FILENO);
    };
    const auto fromDevice = [](const char* device) {
        return [device] { dup2(open(device, O_RDONLY), STDIN_FILENO); };
    };
    struct Case { const char* what; std::function<void()> input; const char* message; };
    const std::vector<Case> cases{
        {"/dev/zero", fromDevice("/dev/zero"), "are the start of no format pelora reads"},
        {"/dev/urandom", fromDevice("/dev/urandom"), "are the start of no format pelora reads"},
        {"endless zeros through a pipe", endlessZeros, "are the start of no format pelora reads"},
        {"nothing", fromDevice("/dev/null"), "not a readable audio file (it is empty)"},
    };
    for (const auto& c : cases) {
        const CliRun r = run({"-r", "1.5", "-", path("out.wav")}, [&] {
            setenv("TMPDIR", spool.c_str(), 1);
            const rlimit size{std::size_t{4} << 20, std::size_t{4} << 20};
            setrlimit(RLIMIT_FSIZE, &size);
            c.input();
        });
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("pelora: standard input: not a readable audio file"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_TRUE(fs::is_empty(dir_ / "spool")) << c.what;
        EXPECT_FALSE(fs::exists(path("out.wav"))) << c.what;
    }
}

// A file rewritten in place (it cannot be replaced) is left as it was when
// the new one cannot be written whole: where the room for it cannot be had
// (a file that may not grow, as a full disk refuses), nothing is touched,
// and a rewrite that fails part way (a file that may not shrink) is undone.
// Here the file is a sealed memfd, reached as a descriptor path.
TEST_F(CliOutputs, AFileRewrittenInPlaceIsKeptWhenTheRewriteFails) {
    writeSound("in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::speechLike(22050, 26));
    const auto expected = reference(path("in.wav"), ".wav");
    ASSERT_GT(expected.size(), 1000u);
    struct Case { const char* what; std::size_t oldSize; unsigned seals; bool converts; const char* message; };
    const std::vector<Case> cases{
        {"longer old file", expected.size() * 2, 0, true, ""},
        {"shorter old file", 100, 0, true, ""},
        {"may not grow", 100, F_SEAL_GROW, false, "/dev/fd/3: cannot write the file in place: Operation not permitted; it is as it was"},
        {"may not shrink", expected.size() * 2, F_SEAL_SHRINK, false, "the old file is put back as it was"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int memory = memfd_create("old-output", MFD_ALLOW_SEALING);
        ASSERT_GE(memory, 0);
        std::vector<std::uint8_t> old(c.oldSize);
        for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(i * 7 + 1);
        ASSERT_EQ(pwrite(memory, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
        if (c.seals) {
            ASSERT_EQ(fcntl(memory, F_ADD_SEALS, c.seals), 0);
        }
        const CliRun r = run({"-q", "-r", "2", path("in.wav"), "/dev/fd/3"}, [memory] { dup2(memory, 3); });
        struct stat st {};
        ASSERT_EQ(fstat(memory, &st), 0);
        std::vector<std::uint8_t> now(static_cast<std::size_t>(st.st_size));
        ASSERT_EQ(pread(memory, now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
        close(memory);
        EXPECT_EQ(r.status, c.converts ? 0 : 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(now, c.converts ? expected : old);
    }
}

// --skip-existing leaves alone only outputs that are whole: one cut short,
// one whose rewrite in place stopped before its header went back, and an
// empty one are converted again.
// Binary audio on a terminal is noise and may upset it: refused before any
// input is read, whatever the mode.
TEST_F(Cli, AudioIsNotWrittenToATerminal) {
    writeSound("in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::tone(5000));
    writeFile(path("in.raw"), support::encode(reference::tone(5000)));
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-r", "2", path("in.wav"), "-"},
                                                 std::vector<std::string>{"--raw", "-r", "2", path("in.raw"), "-"}}) {
        const CliRun r = run(args, [&] {
            const int tty = open(terminal.c_str(), O_WRONLY | O_NOCTTY);
            dup2(tty, STDOUT_FILENO);
        });
        EXPECT_EQ(r.status, 2) << args[1] << "\n" << r.err;
        EXPECT_NE(r.err.find("standard output is a terminal: pelora does not write audio to one"), std::string::npos)
            << r.err;
        char buffer[64];
        ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
        EXPECT_LE(read(master, buffer, sizeof buffer), 0) << "bytes reached the terminal";
    }
    close(master);
}

// A batch stopped part way says what it had finished and how to go on, and
// going on that way converts the rest.
TEST_F(Cli, AnInterruptedBatchSaysHowToGoOn) {
    fs::create_directories(dir_ / "in");
    std::vector<std::string> args{"-r", "2", "-j", "1", "-o", path("out")};
    for (const char* name : {"a.wav", "b.wav"}) {
        writeSound(std::string("in/") + name, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::tone(5000));
        args.push_back(path(std::string("in/") + name));
    }
    args.push_back(path("in/held.wav"));
    writeSound("in/d.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, reference::tone(5000));
    args.push_back(path("in/d.wav"));
    struct Case { bool skipping; std::string advice; };
    for (const Case& c : {Case{false, "run the same command again with --skip-existing to convert the rest"},
                          Case{true, "run the same command again to convert the rest"}}) {
        fs::remove_all(dir_ / "out");
        std::vector<std::string> given = args;
        if (c.skipping) given.insert(given.begin(), "--skip-existing");
        HeldInput input(path("in/held.wav"));
        // One file at a time, in order: once the third is being read, two are done.
        const pid_t pid = start(given, [] {
            defaultSignals();
            signal(SIGINT, SIG_DFL);
        });
        ASSERT_TRUE(input.feed(HeldInput::kPastTheBuffers)) << "the batch ended early";
        kill(pid, SIGINT);
        const CliRun r = finish(pid);
        input.close();
        EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
        EXPECT_NE(r.err.find("pelora: interrupted: 2 of 4 files done; " + c.advice + "\n"), std::string::npos)
            << r.err;
        std::vector<std::string> outputs;
        for (const auto& e : fs::directory_iterator(dir_ / "out")) outputs.push_back(e.path().filename().string());
        std::sort(outputs.begin(), outputs.end());
        EXPECT_EQ(outputs, (std::vector<std::string>{"a.wav", "b.wav"}));
    }
}

TEST_F(Cli, SkipExistingConvertsAgainOutputsThatAreNotWhole) {
    fs::create_directories(dir_ / "in");
    const std::vector<std::string> names{"cut.wav", "zeroed.flac", "empty.wav", "whole.flac"};
    std::vector<std::string> args{"-r", "2", "-j", "1", "-o", path("out")};
    for (std::size_t i = 0; i < names.size(); ++i) {
        writeSound("in/" + names[i], SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050,
                   reference::speechLike(22050, 27 + static_cast<std::uint32_t>(i)));
        args.push_back(path("in/" + names[i]));
    }
    // The names keep their extension: WAV inputs written as such, and as FLAC.
    for (const std::string& name : {std::string("zeroed.flac"), std::string("whole.flac")}) {
        fs::rename(path("in/" + name), path("in/" + name + ".wav"));
        ASSERT_EQ(run({"-q", "-r", "1", path("in/" + name + ".wav"), path("in/" + name)}).status, 0);
        fs::remove(path("in/" + name + ".wav"));
    }
    ASSERT_EQ(run({"-q", "-r", "2", "-o", path("whole"), args[6], args[7], args[8], args[9]}).status, 0);
    std::map<std::string, std::vector<std::uint8_t>> expected;
    for (const std::string& name : names) expected[name] = readFile(path("whole/" + name));

    fs::create_directories(dir_ / "out");
    auto cut = expected["cut.wav"];
    cut.resize(cut.size() / 2);
    writeFile(path("out/cut.wav"), cut);
    auto zeroed = expected["zeroed.flac"];
    std::fill(zeroed.begin(), zeroed.begin() + 4096, 0);
    writeFile(path("out/zeroed.flac"), zeroed);
    writeFile(path("out/empty.wav"), {});
    writeFile(path("out/whole.flac"), expected["whole.flac"]);
    args.insert(args.begin(), "--skip-existing");
    const CliRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("4 files: 3 converted, 0 failed, 1 skipped"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("out/cut.wav is not whole (" + path("out/cut.wav") + ": is truncated"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("out/empty.wav is not whole (it is empty)"), std::string::npos) << r.err;
    for (const std::string& name : names) EXPECT_EQ(readFile(path("out/" + name)), expected[name]) << name;
}

}  // namespace
