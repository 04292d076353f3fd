/*
 * Checks the PCM reader readwav and the writers writewav and writeClamped16 against hand-worked
 * bytes, against encode and decode from support.hpp, and against each other. The reader takes its
 * bytes through a WAVEHDR and the writers store into a plain byte buffer; readwav and writewav
 * also take a byte cursor that they advance by what they moved. The tests pre-fill buffers with
 * marker values, so a store past the promised count shows up. Round trips pass the writer's final
 * cursor to the reader as the data size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "pelora/pcm.hpp"
#include "support.hpp"

using namespace PeloraDotNet::native;

namespace {

// With one channel a frame is one sample, so the same number serves as sample width and as frame
// size. Writer tests pass a data size of 0, since writewav is expected to store regardless of it.
waveFormat mono(std::uint16_t bytesPerSample, std::uint32_t dataSize) {
    return waveFormat{22050, 1, bytesPerSample, bytesPerSample, dataSize};
}

// The header borrows the vector's storage, so the vector must outlive it and must not be resized
// while it is in use.
WAVEHDR over(std::vector<std::uint8_t>& bytes) {
    WAVEHDR h{};
    h.lpData = bytes.data();
    h.dwBufferLength = static_cast<std::uint32_t>(bytes.size());
    return h;
}

// The cursor and data size count bytes, while length and result count samples of two bytes: from
// 600, 200 samples take 400 bytes and leave the cursor at 1000.
struct CursorCase {
    std::uint32_t dataSize;
    std::uint32_t cursor;
    std::int32_t length;
    std::int32_t result;
    std::uint32_t cursorAfter;
};

class ReaderCursor : public ::testing::TestWithParam<CursorCase> {};

TEST_P(ReaderCursor, DeliversAndAdvancesAsSpecified) {
    const CursorCase c = GetParam();
    // Eight bytes lie beyond the data size with the same 0x11 content, so a reader that ran on to
    // the buffer's end would return too many samples and fail the count.
    std::vector<std::uint8_t> bytes(c.dataSize + 8, 0x11);
    const WAVEHDR h = over(bytes);
    const waveFormat fmt = mono(2, c.dataSize);
    // At least five elements exist even for a length of 0 or -5. The marker -7 cannot be mistaken
    // for a sample, since two 0x11 bytes decode to 0x1111.
    std::vector<std::int32_t> is(static_cast<std::size_t>(std::max(c.length, 1)) + 4, -7);
    std::uint32_t fp = c.cursor;
    EXPECT_EQ(readwav(is.data(), c.length, fmt, &h, fp), c.result);
    EXPECT_EQ(fp, c.cursorAfter);
    // A result of -1 counts as nothing stored, so a refused read must leave the whole output
    // buffer at its marker.
    const std::size_t stored = c.result > 0 ? static_cast<std::size_t>(c.result) : 0;
    for (std::size_t i = 0; i < is.size(); ++i) {
        EXPECT_EQ(is[i], i < stored ? 0x1111 : -7) << "element " << i;
    }
}

// A read that meets the end is cut to what is left: from 900 of 1000, 100 bytes give 50 samples.
// From 900 of 1001, 101 bytes are 50 samples and a stray byte, so the read fails and the cursor
// stays. A cursor already past the end, 1200, is left alone and not pulled back to 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderCursor,
    ::testing::Values(CursorCase{1000, 600, 200, 200, 1000},   // ends exactly at dataSize
                      CursorCase{1000, 1000, 200, 0, 1000},    // then the end
                      CursorCase{1000, 1200, 200, 0, 1200},    // past the end
                      CursorCase{1000, 900, 200, 50, 1000},    // cut
                      CursorCase{1000, 950, 200, 25, 1000},    // cut
                      CursorCase{1001, 900, 200, -1, 900},     // cut in a partial frame
                      CursorCase{1000, 0, 0, 0, 0},            // zero frames with data left
                      CursorCase{1000, 1000, 0, 0, 1000},      // zero frames at the end
                      CursorCase{1000, 0, -5, -1, 0},          // negative length
                      CursorCase{0, 0, 10, 0, 0}));

// Because the failed read leaves the cursor at 900, repeating it meets the same 101 bytes and
// fails again; it does not turn into an end of data.
TEST(Reader, PartialFrameCutFailsEveryTime) {
    std::vector<std::uint8_t> bytes(1001, 0);
    const WAVEHDR h = over(bytes);
    std::vector<std::int32_t> is(200);
    std::uint32_t fp = 900;
    EXPECT_EQ(readwav(is.data(), 200, mono(2, 1001), &h, fp), -1);
    EXPECT_EQ(readwav(is.data(), 200, mono(2, 1001), &h, fp), -1);
    EXPECT_EQ(fp, 900u);
}

TEST(Reader, InterleavesChannelsInOrder) {
    std::vector<std::uint8_t> bytes{0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00};
    const WAVEHDR h = over(bytes);
    // Two channels of two bytes make a frame of 4 bytes, and the data holds 8, or two frames. The
    // length passed in counts frames but the result counts samples, so 2 asks for 4.
    const waveFormat fmt{22050, 2, 2, 4, 8};
    std::array<std::int32_t, 4> is{};
    std::uint32_t fp = 0;
    EXPECT_EQ(readwav(is.data(), 2, fmt, &h, fp), 4);
    EXPECT_EQ(is, (std::array<std::int32_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(fp, 8u);
}

TEST(Reader, RefusesDescriptorsOutsideTheModel) {
    std::vector<std::uint8_t> bytes(64, 0x55);
    const WAVEHDR h = over(bytes);
    std::vector<std::int32_t> is(8, -7);
    // In order: no channels, no width, a width above 4 bytes, a frame size of 0, a frame size of 3
    // where one 2-byte channel needs 2, and a frame size of 2 where two such channels need 4.
    for (const waveFormat fmt : {waveFormat{8000, 0, 2, 0, 64}, waveFormat{8000, 1, 0, 0, 64},
                                 waveFormat{8000, 1, 5, 5, 64}, waveFormat{8000, 1, 2, 0, 64},
                                 waveFormat{8000, 1, 2, 3, 64}, waveFormat{8000, 2, 2, 2, 64}}) {
        std::uint32_t fp = 0;
        EXPECT_EQ(readwav(is.data(), 4, fmt, &h, fp), -1);
        EXPECT_EQ(fp, 0u);
    }
    EXPECT_EQ(is, std::vector<std::int32_t>(8, -7));
    // A valid format with a null header must also give -1.
    std::uint32_t fp = 0;
    EXPECT_EQ(readwav(is.data(), 4, mono(2, 64), nullptr, fp), -1);
}

// The value read back differs from the sample where the width cannot hold it, so both are listed.
struct WorkedBytes {
    std::uint16_t width;
    std::int32_t sample;
    std::vector<std::uint8_t> bytes;
    std::int32_t readBack;
};

// The parameterised suite is registered as Table/Writer, so the plain TEST(Writer, ...) cases
// further down do not clash with it and do not use this fixture.
class Writer : public ::testing::TestWithParam<WorkedBytes> {};

TEST_P(Writer, EncodesAndDecodesTheWorkedBytes) {
    const WorkedBytes c = GetParam();
    // Guard bytes on both sides catch a write outside the room.
    std::vector<std::uint8_t> area(c.bytes.size() + 4, 0xAA);
    // Starting at 2 shows that the cursor is an offset from the buffer's start, and leaves two
    // guard bytes before the sample.
    std::uint32_t fp = 2;
    EXPECT_EQ(writewav(&c.sample, 1, mono(c.width, 0), area.data(), fp), 0);
    EXPECT_EQ(fp, 2u + c.width);
    EXPECT_EQ(std::vector<std::uint8_t>(area.begin() + 2, area.begin() + 2 + c.width), c.bytes);
    EXPECT_EQ(area[0], 0xAA);
    EXPECT_EQ(area[1], 0xAA);
    EXPECT_EQ(area[2 + c.width], 0xAA);

    std::vector<std::uint8_t> src = c.bytes;
    const WAVEHDR h = over(src);
    std::int32_t back = 0;
    std::uint32_t rp = 0;
    // A data size of one sample makes this read end exactly at the end of the data.
    EXPECT_EQ(readwav(&back, 1, mono(c.width, c.width), &h, rp), 1);
    EXPECT_EQ(back, c.readBack);
}

// Two-byte samples wrap and do not clamp: 40000 is 0x9C40, stored as 40 9C and read back as 40000
// - 65536 = -25536. One-byte samples are unsigned around 0x80 and hold the value divided by 256,
// truncated toward zero: -1 gives 0x80 and reads back as 0, while -256 gives 0x7F. 32767 gives 127
// + 128 = 0xFF, which reads back as 127 * 256 = 32512.
INSTANTIATE_TEST_SUITE_P(
    Table, Writer,
    ::testing::Values(WorkedBytes{2, -2, {0xFE, 0xFF}, -2}, WorkedBytes{2, -32768, {0x00, 0x80}, -32768},
                      WorkedBytes{2, 32767, {0xFF, 0x7F}, 32767}, WorkedBytes{2, 40000, {0x40, 0x9C}, -25536},
                      WorkedBytes{2, -40000, {0xC0, 0x63}, 25536},
                      WorkedBytes{3, -8388608, {0x00, 0x00, 0x80}, -8388608},
                      WorkedBytes{3, 8388607, {0xFF, 0xFF, 0x7F}, 8388607},
                      WorkedBytes{4, -1, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
                      WorkedBytes{4, INT32_MIN, {0x00, 0x00, 0x00, 0x80}, INT32_MIN},
                      WorkedBytes{1, 32767, {0xFF}, 32512}, WorkedBytes{1, -32768, {0x00}, -32768},
                      WorkedBytes{1, -1, {0x80}, 0}, WorkedBytes{1, -256, {0x7F}, -256},
                      WorkedBytes{1, 256, {0x81}, 256}));

TEST(RoundTrip, Every16BitValueAndEveryByte) {
    std::vector<std::int32_t> values;
    for (std::int32_t v = -32768; v <= 32767; ++v) values.push_back(v);
    std::vector<std::uint8_t> area(values.size() * 2);
    std::uint32_t wp = 0;
    writewav(values.data(), static_cast<std::int32_t>(values.size()), mono(2, 0), area.data(), wp);
    const WAVEHDR h = over(area);
    std::vector<std::int32_t> back(values.size());
    std::uint32_t rp = 0;
    // The writer's cursor, 65536 * 2 = 131072, is the data size here, so a writer that stopped
    // early would also fail the count.
    EXPECT_EQ(readwav(back.data(), static_cast<std::int32_t>(back.size()), mono(2, wp), &h, rp),
              static_cast<std::int32_t>(values.size()));
    EXPECT_EQ(back, values);

    std::vector<std::uint8_t> bytes(256);
    for (int b = 0; b < 256; ++b) bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(b);
    const WAVEHDR hb = over(bytes);
    std::vector<std::int32_t> decoded(256);
    // The cursor stands at 131072 after the first read and must go back to 0, or the 256 bytes
    // would look already consumed.
    rp = 0;
    EXPECT_EQ(readwav(decoded.data(), 256, mono(1, 256), &hb, rp), 256);
    EXPECT_EQ(decoded[0x00], -32768);
    EXPECT_EQ(decoded[0x80], 0);
    EXPECT_EQ(decoded[0xFF], 32512);
    std::vector<std::uint8_t> again(256);
    wp = 0;
    // Decoded bytes are exact multiples of 256, so dividing them again loses nothing and the same
    // bytes must come back.
    writewav(decoded.data(), 256, mono(1, 0), again.data(), wp);
    EXPECT_EQ(again, bytes);
}

// The reader and the writer follow the format's definition for every width,
// on random values of every magnitude and on each width's extremes.
TEST(RoundTrip, EveryWidthFollowsTheFormat) {
    std::mt19937 gen(17);
    for (const std::uint16_t width : {1, 2, 3, 4}) {
        std::vector<std::int32_t> values{0, -1, 1, std::numeric_limits<std::int32_t>::min(),
                                         std::numeric_limits<std::int32_t>::max()};
        // The shift runs from 0 to 31, so magnitudes go from the full 32 bits down to just 0 and
        // -1; unshifted random values would almost all be huge.
        for (int i = 0; i < 4000; ++i) values.push_back(static_cast<std::int32_t>(gen()) >> (i % 32));
        std::vector<std::uint8_t> written(values.size() * width);
        std::uint32_t wp = 0;
        writewav(values.data(), static_cast<std::int32_t>(values.size()), mono(width, 0), written.data(), wp);
        ASSERT_EQ(written, support::encode(values, width)) << width << " bytes a sample";

        const WAVEHDR h = over(written);
        std::vector<std::int32_t> back(values.size());
        std::uint32_t rp = 0;
        ASSERT_EQ(readwav(back.data(), static_cast<std::int32_t>(back.size()), mono(width, wp), &h, rp),
                  static_cast<std::int32_t>(values.size()));
        // The expected values come from the written bytes and not from the input, because widths
        // below 4 bytes lose bits.
        ASSERT_EQ(back, support::decode(written, width)) << width << " bytes a sample";
    }
}

TEST(Writer, ZeroFramesAndBadDescriptorsWriteNothing) {
    std::vector<std::uint8_t> area(16, 0xAA);
    const std::int32_t s[2] = {1, 2};
    // Lengths of 0 and -3, widths of 0 and 5 and a format without channels all return 0, as a
    // successful write does, so the unmoved cursor is what shows that nothing was stored.
    for (const auto& [fmt, length] :
         std::vector<std::pair<waveFormat, std::int32_t>>{{mono(2, 0), 0}, {mono(2, 0), -3},
                                                          {mono(0, 0), 2}, {mono(5, 0), 2},
                                                          {waveFormat{8000, 0, 2, 0, 0}, 2}}) {
        std::uint32_t fp = 3;
        EXPECT_EQ(writewav(s, length, fmt, area.data(), fp), 0);
        EXPECT_EQ(fp, 3u);
    }
    EXPECT_EQ(area, std::vector<std::uint8_t>(16, 0xAA));
}

// The clamped 16-bit writer against writewav of the clamped values, at every
// length through two vector steps and their tails, from an odd address, with
// values at, inside and beyond the 16-bit limits; the bytes after stay put.
TEST(Writer, Clamped16IsWritewavOfTheClampedValues) {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int32_t> any(std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max());
    const std::int32_t edges[] = {0, -1, 1, 32767, 32768, -32768, -32769, 65535, -65536,
                                  std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()};
    for (std::size_t count = 0; count <= 35; ++count) {
        std::vector<std::int32_t> values(count);
        for (std::size_t i = 0; i < count; ++i) {
            // A third of the values are edges, a third span all 32 bits and a third lie within
            // 39999 of zero, where many need no clamping. The edge index steps by 3 through 11
            // entries, so all eleven have been used once 31 values are filled.
            values[i] = i % 3 == 0 ? edges[i % std::size(edges)] : i % 3 == 1 ? any(random) : any(random) % 40000;
        }
        std::vector<std::int32_t> clamped(values);
        // Without this step writewav would wrap 40000 to -25536, where the clamped writer must
        // store 32767.
        for (auto& v : clamped) v = std::clamp<std::int32_t>(v, -32768, 32767);
        // One byte lies before the samples and two after. Both buffers start with the same fill,
        // so comparing them whole also checks those three bytes.
        std::vector<std::uint8_t> want(2 * count + 3, 0x5A);
        std::uint32_t fp = 1;
        writewav(clamped.data(), static_cast<std::int32_t>(count), mono(2, 0), want.data(), fp);
        std::vector<std::uint8_t> got(2 * count + 3, 0x5A);
        writeClamped16(values.data(), count, got.data() + 1);
        EXPECT_EQ(got, want) << count << " samples";
    }
}

// 16-bit reads at every length through two vector steps and their tails,
// from an odd address: each sample is its two bytes as a signed value.
TEST(Reader, SixteenBitRunsOfEveryLength) {
    std::mt19937 random(11);
    std::vector<std::uint8_t> bytes(2 * 35 + 1);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    // The first two samples are pinned to the 16-bit limits, which random bytes would seldom hit.
    bytes[1] = 0x00, bytes[2] = 0x80;  // -32768
    bytes[3] = 0xFF, bytes[4] = 0x7F;  // 32767
    for (std::int32_t length = 0; length <= 35; ++length) {
        // The header's buffer length stays 0, so the test relies on the reader bounding itself by
        // the format's data size of 70.
        WAVEHDR h{};
        h.lpData = bytes.data() + 1;
        // The extra last element is a guard; it also gives a length of 0 a real address to pass.
        std::vector<std::int32_t> is(static_cast<std::size_t>(length) + 1, 12345);
        std::uint32_t fp = 0;
        EXPECT_EQ(readwav(is.data(), length, mono(2, 70), &h, fp), length);
        for (std::int32_t i = 0; i < length; ++i) {
            // The shift binds tighter than the bitwise or, so the second byte becomes the high
            // one. The cast then brings in the sign: 0x8000 becomes -32768.
            const auto want = static_cast<std::int16_t>(bytes[1 + 2 * i] | bytes[2 + 2 * i] << 8);
            EXPECT_EQ(is[static_cast<std::size_t>(i)], want) << length << " samples, sample " << i;
        }
        EXPECT_EQ(is.back(), 12345);
    }
}

}  // namespace
