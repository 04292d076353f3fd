#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pelora/listening.hpp"
#include "pelora/loudness.hpp"
#include "tool_fixture.hpp"
#include "reference.hpp"

namespace {

namespace fs = std::filesystem;

class CliListening : public ToolTest {
protected:
    int run(const std::string& args) const { return shell(std::string(PELORA_CLI) + " -q " + args).status; }
    std::string dir(const std::string& name) const { return path(name); }
};

void writeWav(const std::string& path, const std::vector<short>& samples) {
    SF_INFO info{};
    info.samplerate = 22050;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
}

std::vector<int> readWav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<int> v(static_cast<std::size_t>(info.frames));
    sf_read_int(f, v.data(), info.frames);
    sf_close(f);
    for (int& s : v) s >>= 16;
    return v;
}

// Two seconds of a quiet tone, three of silence, two of tone.
std::vector<short> toneGapTone() {
    std::vector<short> v(7 * 22050, 0);
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i < 2 * 22050 || i >= 5 * 22050) v[i] = static_cast<short>(1500 * std::sin(0.06 * i));
    }
    return v;
}

TEST_F(CliListening, TrimsPausesAndSetsTheLoudnessInOneCommand) {
    writeWav(dir("in.wav"), toneGapTone());
    const double maxPause = pelora::pauseTrimPreset("medium").maxPause;
    for (const std::string ratio : {"1", "1.5"}) {
        ASSERT_EQ(run("-r " + ratio + " " + dir("in.wav") + " " + dir("plain.wav")), 0);
        ASSERT_EQ(run("-r " + ratio + " --trim-silence medium --loudness -20 " + dir("in.wav") + " " + dir("both.wav")),
                  0);
        const auto plain = readWav(dir("plain.wav"));
        const auto both = readWav(dir("both.wav"));
        // 3 s of silence became the longest pause heard: that much shorter.
        EXPECT_NEAR((static_cast<double>(plain.size()) - both.size()) / 22050.0, 3.0 / std::stod(ratio) - maxPause,
                    0.03)
            << ratio;
        pelora::LoudnessMeter meter(22050, 1, 32768.0);
        meter.add(std::vector<std::int32_t>(both.begin(), both.end()));
        EXPECT_NEAR(meter.integrated(), -20.0, 0.1) << ratio;
        EXPECT_LE(meter.truePeak(), pelora::kTruePeakCeilingDb + 0.05) << ratio;
        ASSERT_EQ(run("-r " + ratio + " --auto-gain -20 --max-pause 0.4 " + dir("in.wav") + " " + dir("auto.wav")), 0);
        EXPECT_NEAR((static_cast<double>(plain.size()) - readWav(dir("auto.wav")).size()) / 22050.0,
                    3.0 / std::stod(ratio) - 0.4, 0.03)
            << ratio;
    }
}

// The longest run of silent samples, in seconds.
double longestPause(const std::vector<int>& samples) {
    std::size_t longest = 0, run = 0;
    for (const int s : samples) {
        run = std::abs(s) <= 8 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return static_cast<double>(longest) / 22050.0;
}

// A pause limit is what a listener hears: the longest pause of the output,
// at every speed, a preset's length as much as --max-pause's; slowed down, a
// pause still keeps what it keeps of its edges, kMinMaxPause of the input.
TEST_F(CliListening, TheLongestPauseIsTheOneHeard) {
    writeWav(dir("in.wav"), toneGapTone());
    struct Case { std::string ratio; std::string options; double heard; };
    const double strong = pelora::pauseTrimPreset("strong").maxPause;
    const std::vector<Case> cases{
        {"1", "--max-pause 0.4", 0.4},
        {"1.5", "--max-pause 0.4", 0.4},
        {"2", "--max-pause 0.4", 0.4},
        {"1.5", "--trim-silence strong", strong},
        {"3", "--trim-silence strong --max-pause 1", 1.0},
        {"0.75", "--max-pause 0.4", 0.4},
        {"0.5", "--max-pause 0.4", pelora::kMinMaxPause / 0.5},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run("-r " + c.ratio + " " + c.options + " " + dir("in.wav") + " " + dir("out.wav")), 0) << c.options;
        // Pause is judged in 10 ms blocks smoothed over three, so the silence
        // in the blocks beside the sound, up to 30 ms of input, is not counted
        // as pause and stays; the speed change's splices move a little more.
        const double got = longestPause(readWav(dir("out.wav")));
        const std::string what = "-r " + c.ratio + " " + c.options;
        EXPECT_GE(got, c.heard - 0.01) << what;
        EXPECT_LE(got, c.heard + 0.035 / std::stod(c.ratio)) << what;
    }
}

TEST_F(CliListening, ReachesTheLoudnessTargetOnPeakySpeechByLimitingThePeaks) {
    // Quiet speech with loud claps: one gain under the ceiling would stop
    // 20 dB short of the target.
    auto v = reference::speechLike(22050 * 20, 12, 22050.0, 0.05, 1e9);
    for (std::size_t at : {30000u, 200000u, 350000u}) {
        for (int i = 0; i < 150; ++i) v[at + i] = (i % 2 ? 1 : -1) * 32000;
    }
    writeWav(dir("in.wav"), std::vector<short>(v.begin(), v.end()));
    ASSERT_EQ(run("-r 1.5 --loudness -16 " + dir("in.wav") + " " + dir("out.wav")), 0);
    const auto out = readWav(dir("out.wav"));
    pelora::LoudnessMeter meter(22050, 1, 32768.0);
    meter.add(std::vector<std::int32_t>(out.begin(), out.end()));
    EXPECT_NEAR(meter.integrated(), -16.0, 0.3);
    EXPECT_LE(meter.truePeak(), pelora::kTruePeakCeilingDb);
}

TEST_F(CliListening, RefusesBadChoicesBeforeWritingAnything) {
    writeWav(dir("in.wav"), toneGapTone());
    for (const std::string flags : {"--trim-silence loud", "--max-pause 0.1", "--max-pause nan", "--loudness 3",
                                     "--loudness -16 --auto-gain -16", "--auto-gain -80"}) {
        EXPECT_EQ(run("-r 1.5 " + flags + " " + dir("in.wav") + " " + dir("out.wav")), 2) << flags;
        EXPECT_FALSE(fs::exists(dir("out.wav"))) << flags;
    }
    EXPECT_EQ(run("--raw -r 1.5 --trim-silence mild " + dir("in.wav") + " " + dir("out.raw")), 2);
    EXPECT_FALSE(fs::exists(dir("out.raw")));
}

}  // namespace
