#pragma once
// PCM block I/O: interleaved little-endian PCM bytes <-> arrays of int32 samples.
//
// Sample arrays hold one int32 per channel sample, channels interleaved within a
// frame. 1-byte (unsigned) data is held at 16-bit scale, (byte - 128) * 256;
// 2- to 4-byte (signed) data holds the sample's own value.
//
// A byte cursor is an unsigned 32-bit offset owned by the caller, started at 0
// and passed to every call on one area; a call advances it by the bytes moved.
//
//   waveFormat fmt{22050, 1, 2, 2, 1000};
//   WAVEHDR hdr{}; hdr.lpData = bytes;
//   std::uint32_t cursor = 0;
//   std::int32_t got = readwav(samples, 200, fmt, &hdr, cursor);  // 200, cursor 400

#include <cstddef>
#include <cstdint>

#include "pelora/export.hpp"

namespace PeloraDotNet::native {

// The wave format record, with the fields of the multimedia header it mirrors.
struct tWAVEFORMATEX {
    std::uint16_t wFormatTag;       // 1 is PCM
    std::uint16_t nChannels;
    std::uint32_t nSamplesPerSec;
    std::uint32_t nAvgBytesPerSec;
    std::uint16_t nBlockAlign;      // bytes per frame
    std::uint16_t wBitsPerSample;
    std::uint16_t cbSize;           // bytes of extra format data
};
using WAVEFORMATEX = tWAVEFORMATEX;

// The wave buffer header. The area behind lpData may be larger than
// dwBufferLength: the driver writes its result there.
struct wavehdr_tag {
    std::uint8_t* lpData;
    std::uint32_t dwBufferLength;
    std::uint32_t dwBytesRecorded;
    std::uintptr_t dwUser;
    std::uint32_t dwFlags;
    std::uint32_t dwLoops;
    wavehdr_tag* lpNext;
    std::uintptr_t reserved;
};
using WAVEHDR = wavehdr_tag;

inline constexpr std::uint32_t WHDR_BEGINLOOP = 4;
inline constexpr std::uint32_t WHDR_ENDLOOP = 8;
inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;

// Stream descriptor taken by the reader and the writer.
struct waveFormat {
    std::uint32_t sampleRate;      // samples per second in each channel
    std::uint16_t channels;        // channels in a frame
    std::uint16_t bytesPerSample;  // 1 to 4
    std::uint16_t blockAlign;      // channels * bytesPerSample
    std::uint32_t dataSize;        // PCM bytes in the source area; reading stops there
};

// Reads and decodes the next `length` frames from pWaveHdr->lpData at cursor fp
// into `is` (room for length * channels elements).
// Returns the samples stored (frames * channels): fewer for a last read cut at
// dataSize, 0 when fp is at or past dataSize (or length is 0), and -1 when the
// bytes left at the cut are not whole frames, when length is negative, when a
// pointer is null or when the descriptor is not 1..4 bytes a sample with
// blockAlign = channels * bytesPerSample. Only the end of data, an error and a
// cut leave fp and `is` alone; a read that moves bytes advances fp by them.
PELORA_API std::int32_t readwav(std::int32_t* is, std::int32_t length, const waveFormat& fmt,
                                const WAVEHDR* pWaveHdr, std::uint32_t& fp);

// Encodes `length` frames of `is` and appends them at pData + fp, advancing fp.
// The caller guarantees room for bytesPerSample * channels * length bytes.
// Values outside the width wrap around (no clipping). Always returns 0; writes
// nothing for length <= 0, a descriptor outside 1..4 bytes a sample or 0
// channels, a null pointer, or a cursor that would pass 2^32.
PELORA_API std::int32_t writewav(const std::int32_t* is, std::int32_t length,
                                 const waveFormat& fmt, std::uint8_t* pData, std::uint32_t& fp);

// Stores `count` samples as 16-bit little-endian at `to` (any alignment), each
// held within the 16-bit range first: the bytes writewav gives for the values
// clamped to [-32768, 32767]. The stream's 16-bit output takes this path.
PELORA_API void writeClamped16(const std::int32_t* from, std::size_t count, std::uint8_t* to);

}  // namespace PeloraDotNet::native
