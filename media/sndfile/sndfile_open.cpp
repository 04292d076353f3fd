#include "sndfile/sndfile_open.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/pipe_input.hpp"
#include "sndfile/sndfile_formats.hpp"

namespace pelora::media {
namespace {

sf_count_t bytesLength(void* user) { return static_cast<SndfileBytes*>(user)->reportedSize; }
sf_count_t bytesSeek(sf_count_t offset, int whence, void* user) {
    auto* s = static_cast<SndfileBytes*>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->position : s->reportedSize;
    // Compared before adding, so that no offset can overflow.
    if (offset < -base || offset > s->reportedSize - base) return -1;
    s->position = base + offset;
    return s->position;
}
sf_count_t readAt(const SndfileBytes& s, void* to, sf_count_t n) {
    if (s.bytes) {
        std::memcpy(to, s.bytes + s.position, static_cast<std::size_t>(n));
        return n;
    }
    sf_count_t done = 0;
    while (done < n) {
        const ssize_t r = pread(s.fd, static_cast<char*>(to) + done, static_cast<std::size_t>(n - done), s.position + done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;  // libsndfile sees a short read
        done += r;
    }
    return done;
}
sf_count_t bytesRead(void* to, sf_count_t count, void* user) {
    auto* s = static_cast<SndfileBytes*>(user);
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, s->size - s->position));
    if (n == 0) return 0;
    const sf_count_t done = readAt(*s, to, n);
    if (s->unknownSizeAt >= 0) {
        const sf_count_t from = std::max(s->position, s->unknownSizeAt);
        const sf_count_t end = std::min(s->position + done, s->unknownSizeAt + 4);
        if (from < end) std::memset(static_cast<char*>(to) + (from - s->position), 0xFF, static_cast<std::size_t>(end - from));
    }
    s->position += done;
    return done;
}
sf_count_t bytesWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t bytesTell(void* user) { return static_cast<SndfileBytes*>(user)->position; }

std::mutex& openLock() {
    static std::mutex lock;
    return lock;
}
thread_local int holds = 0;  // this thread's SndfileOpenHolds

template <class Open>
SndfileOpened lockedOpen(Open open) {
    SndfileOpened opened;
    const SndfileOpenHold hold;
    opened.file.reset(open());
    if (!opened.file) {
        opened.error = sf_error(nullptr);
        opened.reason = sf_strerror(nullptr);
    }
    return opened;
}

// How much longer than it is a file is made to look, to learn the sizes its
// header declares: libsndfile trims those to the file's length. Far beyond
// any real recording, far below sf_count_t's overflow.
constexpr sf_count_t kLongerBy = sf_count_t{1} << 44;

// The frames libsndfile finds when `bytes` look `longerBy` bytes longer
// than they are; -1 if it cannot open them so.
sf_count_t framesIfLonger(SndfileBytes bytes, sf_count_t longerBy) {
    bytes.reportedSize = bytes.size + longerBy;
    bytes.position = 0;
    SF_INFO info{};
    const SndfileOpened probe = openSndfile(sndfileBytesIo, &bytes, SFM_READ, info);
    return probe.file ? info.frames : -1;
}

// The byte count a W64 header declares for its audio; -1 if it has none.
// Chunks are a 16-byte GUID and a 64-bit size that counts the 24-byte chunk
// header, padded to 8 bytes. (libsndfile ignores this size, so it cannot be
// learnt as the others are.)
sf_count_t w64DeclaredAudioBytes(SndfileBytes bytes) {
    static const std::uint8_t kData[16] = {'d', 'a', 't', 'a', 0xF3, 0xAC, 0xD3, 0x11,
                                           0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
    constexpr sf_count_t kRiffHeader = 40, kChunkHeader = 24;
    bytes.reportedSize = bytes.size;
    for (sf_count_t at = kRiffHeader; at + kChunkHeader <= bytes.size;) {
        std::uint8_t header[kChunkHeader];
        bytes.position = at;
        if (bytesRead(header, kChunkHeader, &bytes) != kChunkHeader) return -1;
        std::uint64_t size = 0;
        for (int i = 7; i >= 0; --i) size = size << 8 | header[16 + i];
        if (std::memcmp(header, kData, sizeof kData) == 0) {
            return size < kChunkHeader || size > INT64_MAX ? -1 : static_cast<sf_count_t>(size) - kChunkHeader;
        }
        if (size < kChunkHeader || size > static_cast<std::uint64_t>(bytes.size)) return -1;
        at += static_cast<sf_count_t>((size + 7) & ~std::uint64_t{7});
    }
    return -1;
}

// The byte count a VOC file's first sound block declares for its audio; -1
// if it has none. After the header (whose size its bytes 20 and 21 give),
// blocks are a type byte and a 24-bit length; a sound block's length counts
// its own fields before the samples: 2 bytes of rate and codec (type 1), 12
// of rate, width, channels and codec (type 9).
sf_count_t vocDeclaredAudioBytes(SndfileBytes bytes) {
    constexpr sf_count_t kMainHeader = 26;
    bytes.reportedSize = bytes.size;
    std::uint8_t main[kMainHeader];
    bytes.position = 0;
    if (bytesRead(main, kMainHeader, &bytes) != kMainHeader) return -1;
    for (sf_count_t at = main[20] | main[21] << 8; at + 4 <= bytes.size;) {
        std::uint8_t block[4];
        bytes.position = at;
        if (bytesRead(block, 4, &bytes) != 4 || block[0] == 0) return -1;
        const sf_count_t length = block[1] | block[2] << 8 | block[3] << 16;
        if (block[0] == 1 || block[0] == 9) {
            const sf_count_t fields = block[0] == 1 ? 2 : 12;
            return length < fields ? -1 : length - fields;
        }
        at += 4 + length;
    }
    return -1;
}

}  // namespace

SndfileOpenHold::SndfileOpenHold() {
    if (holds++ != 0) return;
    std::mutex& lock = openLock();
    // Held for microseconds at a time: a short spin spares most waits of a
    // batch's threads the sleep and the wake-up, which cost more.
    for (int spin = 0; spin < 256; ++spin) {
        if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    lock.lock();
}

SndfileOpenHold::~SndfileOpenHold() {
    if (--holds == 0) openLock().unlock();
}

SF_VIRTUAL_IO sndfileBytesIo{bytesLength, bytesSeek, bytesRead, bytesWrite, bytesTell};

SndfileOpened openSndfile(SF_VIRTUAL_IO& io, void* user, int mode, SF_INFO& info) {
    return lockedOpen([&] { return sf_open_virtual(&io, mode, &info, user); });
}

SndfileOpened openSndfile(int fd, int mode, SF_INFO& info) {
    return lockedOpen([&] { return sf_open_fd(fd, mode, &info, SF_FALSE); });
}

// libsndfile trims most declared lengths to the file, so the declared one is
// what it reports for the same bytes made to look longer; headers that
// declare no length (a streamed file's) show as a count that grows with the
// length it is told. Other containers (FLAC, IFF, ...) take their length from
// the stream, or from a header too loose to probe: a cut there shows as a
// short read at the end.
std::int64_t declaredFrames(const SndfileBytes& bytes, const SF_INFO& info) {
    const int container = info.format & SF_FORMAT_TYPEMASK;
    const double bytesPerFrame = static_cast<double>(info.channels) * sampleFormatOf(info.format).storedBytes;
    switch (container) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_RF64:
        case SF_FORMAT_AIFF:
        case SF_FORMAT_AU:
        case SF_FORMAT_CAF: {
            const SndfileOpenHold hold;  // both probes in one wait
            const sf_count_t declared = framesIfLonger(bytes, kLongerBy);
            if (declared < 0 || framesIfLonger(bytes, 2 * kLongerBy) != declared) return -1;
            if (container != SF_FORMAT_RF64 && isPlaceholderSize(static_cast<double>(declared) * bytesPerFrame)) {
                return -1;
            }
            return declared;
        }
        case SF_FORMAT_W64:
        case SF_FORMAT_VOC: {
            const sf_count_t audioBytes =
                container == SF_FORMAT_W64 ? w64DeclaredAudioBytes(bytes) : vocDeclaredAudioBytes(bytes);
            if (audioBytes < 0 || bytesPerFrame <= 0) return -1;
            return static_cast<std::int64_t>(static_cast<double>(audioBytes) / bytesPerFrame);
        }
        default: return -1;
    }
}

std::string flacMetadataPastEnd(const SndfileBytes& bytes) {
    SndfileBytes from = bytes;
    from.reportedSize = bytes.size;
    std::uint8_t header[4];
    from.position = 0;
    if (bytesRead(header, 4, &from) != 4 || std::memcmp(header, "fLaC", 4) != 0) return {};
    // Blocks are a byte of last-flag and type and a 24-bit length; the audio follows the last.
    for (sf_count_t at = 4, block = 1;; ++block) {
        from.position = at;
        if (bytesRead(header, 4, &from) != 4) {
            return "is truncated: it ends inside the header of its metadata block " + std::to_string(block);
        }
        const sf_count_t end = at + 4 + (header[1] << 16 | header[2] << 8 | header[3]);
        if (end > bytes.size) {
            return "is truncated: its metadata block " + std::to_string(block) + " ends at byte " +
                   std::to_string(end) + ", past the end of the file (" + std::to_string(bytes.size) + " bytes)";
        }
        if (header[0] & 0x80) return {};
        at = end;
    }
}

bool readEmptyDataChunkToEnd(SndfileBytes& bytes) {
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<sf_count_t>(bytes.size, kMostHeader)));
    SndfileBytes from = bytes;
    from.position = 0;
    head.resize(static_cast<std::size_t>(bytesRead(head.data(), static_cast<sf_count_t>(head.size()), &from)));
    const auto at = emptyDataSizeAt(head);
    if (!at || static_cast<sf_count_t>(*at) + 4 >= bytes.size) return false;
    // A chunk after it (tags written after the audio) means the data chunk
    // is empty indeed: a name of four printable characters and a size that
    // fits in the file, as audio samples hardly ever are.
    const sf_count_t next = static_cast<sf_count_t>(*at) + 4;
    std::uint8_t chunk[8];
    from.position = next;
    if (bytesRead(chunk, sizeof chunk, &from) == sizeof chunk &&
        std::all_of(chunk, chunk + 4, [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; })) {
        const sf_count_t size = chunk[4] | chunk[5] << 8 | chunk[6] << 16 | sf_count_t{chunk[7]} << 24;
        if (next + 8 + size <= bytes.size) return false;
    }
    bytes.unknownSizeAt = static_cast<sf_count_t>(*at);
    return true;
}

bool readAuDataToEnd(SndfileBytes& bytes) {
    constexpr sf_count_t kSizeField = 8;
    std::uint8_t header[12];
    SndfileBytes from = bytes;
    from.position = 0;
    if (bytesRead(header, sizeof header, &from) != sizeof header || std::memcmp(header, ".snd", 4) != 0) return false;
    const sf_count_t offset = sf_count_t{header[4]} << 24 | header[5] << 16 | header[6] << 8 | header[7];
    if (offset >= bytes.size) return false;
    bytes.unknownSizeAt = kSizeField;
    return true;
}

bool sndfileRecognises(const std::uint8_t* head, std::size_t size) {
    SndfileBytes bytes;
    bytes.bytes = head;
    bytes.size = bytes.reportedSize = static_cast<sf_count_t>(size);
    SF_INFO info{};
    return openSndfile(sndfileBytesIo, &bytes, SFM_READ, info).file != nullptr;
}

std::int64_t declaredFrames(const std::uint8_t* data, std::size_t size) {
    SndfileBytes bytes;
    bytes.bytes = data;
    bytes.size = bytes.reportedSize = static_cast<sf_count_t>(size);
    SF_INFO info{};
    const SndfileOpened opened = openSndfile(sndfileBytesIo, &bytes, SFM_READ, info);
    if (!opened.file || info.channels < 1) return -1;
    return declaredFrames(bytes, info);
}

}  // namespace pelora::media
