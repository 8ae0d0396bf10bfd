/*
 * Validates a RIFF/WAVE header in the first mapped window and, for ProcessWave, streams the data
 * chunk in whole frames through successive mapped windows into the fingerprint engine. Begin
 * resets the feed and opens the file, and both entry points close it through a scope guard on
 * return or throw. ParseWaveHeader fills Info and DataOffset, which ProcessSamples needs before it
 * feeds; the feed then advances DataOffset and FramesFed together.
 */
#include "decoding/ReadWave.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"
#include "platform/ScopeExit.h"

#include <cstring>
#include <limits>

namespace {

const int kLineGetInfo = 51;
const int kLineProcessSamples = 118;

const std::uint32_t kFmtPcm = 16;
const std::uint32_t kFmtExtensible = 40;
const std::uint16_t kTagPcm = 1;
const std::uint16_t kTagExtensible = 0xFFFE;
const std::uint64_t kFmtSizeOffset = 16; // the fmt chunk's size field
const std::uint64_t kFmtBody = 20;       // the fmt chunk's first byte
const std::uint64_t kChunkHeader = 8;    // id and size

// Only builds the exception; each caller throws it with its own line constant and function name.
ExceptionEx HeaderError(int line, const char* function) {
    return ExceptionEx("ReadWave", line, function, "Wave header format error", llInfoData, "", -1);
}

// Little-endian reads that stay inside the window; false when they would not.
class THeaderBytes {
public:
    explicit THeaderBytes(const TMappedWindow& window) : window_(window) {}
    // The second test is a subtraction so that offset plus size cannot overflow: with Available 20
    // and size 4, offset 16 passes and offset 17 fails.
    bool Has(std::uint64_t offset, std::uint64_t size) const {
        return window_.Data != nullptr && offset <= window_.Available && size <= window_.Available - offset;
    }
    bool Id(std::uint64_t offset, const char* id) const {
        const std::size_t n = std::strlen(id);
        return Has(offset, n) && std::memcmp(window_.Data + offset, id, n) == 0;
    }
    bool U16(std::uint64_t offset, std::uint16_t& out) const { return Read(offset, 2, out); }
    bool U32(std::uint64_t offset, std::uint32_t& out) const { return Read(offset, 4, out); }

private:
    // Assembles the bytes from the highest address down, so the byte at offset ends lowest: bytes
    // 10 00 give 16.
    template <typename T> bool Read(std::uint64_t offset, int size, T& out) const {
        if (!Has(offset, size)) return false;
        out = 0;
        for (int i = size - 1; i >= 0; i--)
            out = static_cast<T>((out << 8) | window_.Data[offset + i]);
        return true;
    }
    const TMappedWindow& window_;
};

} // namespace

TReadWave::TReadWave(int multiplier)
    : TMemoryMappedFile(multiplier), Engine(std::make_unique<TAudioHash>()) {}

TReadWave::~TReadWave() = default;

void TReadWave::Begin(TAudioStreamInfo* info, const QByteArray& fileName) {
    FramesFed = 0;
    DataOffset = 0;
    Info = info;
    Open(fileName, 0);
}

void TReadWave::GetInfo(TAudioStreamInfo* info, const QByteArray& fileName) {
    Begin(info, fileName);
    const TScopeExit close([this] { Close(); });
    if (ParseWaveHeader(Map(0))) throw HeaderError(kLineGetInfo, "GetInfo");
}

void TReadWave::ProcessWave(TAudioStreamInfo* info, const QByteArray& fileName) {
    Begin(info, fileName);
    const TScopeExit close([this] { Close(); });
    ProcessSamples();
}

bool TReadWave::ParseWaveHeader(const TMappedWindow& window) {
    const THeaderBytes h(window);
    std::uint32_t riffSize = 0, fmtSize = 0, byteRate = 0, rate = 0, listSize = 0, dataSize = 0;
    std::uint16_t tag = 0, channels = 0, bits = 0;
    if (!h.Id(0, "RIFF") || !h.U32(4, riffSize) || FileSize - 8 != riffSize) return true;
    if (!h.Id(8, "WAVEfmt ") || !h.U32(kFmtSizeOffset, fmtSize) || !h.U16(kFmtBody, tag)) return true;
    if (!((fmtSize == kFmtPcm && tag == kTagPcm) || (fmtSize == kFmtExtensible && tag == kTagExtensible)))
        return true;
    if (!h.U16(22, channels) || !h.U32(24, rate) || !h.U32(28, byteRate) || !h.U16(34, bits)) return true;
    Info->SampleRate = static_cast<std::int32_t>(rate);
    Info->Channels = channels;
    Info->BitRate = byteRate * 8u;
    Info->BytesPerSample = bits / 8;
    // BlockAlign is derived, not taken from the file: 2 channels of 16 bits give 4 bytes per
    // frame.
    Info->BlockAlign = Info->Channels * Info->BytesPerSample;
    // Nothing to divide by: no frames, or no time.
    if (Info->BlockAlign == 0 || rate == 0 || rate > std::numeric_limits<std::int32_t>::max()) return true;

    // The chunk after fmt starts at kFmtBody plus its size: byte 36 for PCM, byte 56 for
    // extensible.
    std::uint64_t chunk = kFmtBody + fmtSize;
    if (h.Id(chunk, "LIST")) {
        if (!h.U32(chunk + 4, listSize)) return true;
        chunk += kChunkHeader + listSize;
    }
    if (!h.Id(chunk, "data") || !h.U32(chunk + 4, dataSize)) return true;
    DataOffset = chunk + kChunkHeader;
    if (dataSize > FileSize - DataOffset) return true; // the data runs past the end of the file
    const std::uint64_t frames = dataSize / static_cast<std::uint32_t>(Info->BlockAlign);
    // There are at most 2^32 frames, so frames x 1000 stays within 64 bits; 1,764,000 bytes at
    // BlockAlign 4 are 441,000 frames, 10,000 ms at 44100 Hz.
    const std::uint64_t durationMs = frames * 1000 / rate;
    if (durationMs > std::numeric_limits<std::uint32_t>::max()) return true;
    Info->FrameCount = frames;
    Info->DurationMs = static_cast<std::uint32_t>(durationMs);
    return false;
}

void TReadWave::ProcessSamples() {
    // Parsing here sets Info and DataOffset for the feed below, and this first window is also the
    // one the feed starts from.
    TMappedWindow window = Map(0);
    if (ParseWaveHeader(window)) {
        Close();
        throw HeaderError(kLineProcessSamples, "ProcessSamples");
    }
    Engine->InitNewAudio(Info);
    const std::uint64_t blockAlign = static_cast<std::uint32_t>(Info->BlockAlign);
    const std::uint8_t* data = window.Data + DataOffset;
    std::uint64_t available = window.Available - DataOffset;
    // Starts at 0, which differs from DataOffset, so a first window too short for one frame is
    // still remapped once.
    std::uint64_t windowAt = 0; // the offset the current window was asked for
    while (FramesFed < Info->FrameCount) {
        std::uint64_t n = available / blockAlign;
        if (n > Info->FrameCount - FramesFed) n = Info->FrameCount - FramesFed;
        if (n == 0) {
            // Less than a frame before the window's end: the window asked for at the frame
            // itself holds it, unless the file ends first.
            if (windowAt == DataOffset) break;
        } else {
            FramesFed += n;
            const int room = Engine->AddSamples(data, static_cast<std::int64_t>(n));
            DataOffset += n * blockAlign;
            // A room of 0 means the engine's buffer is full, so the rest of the file is not read.
            if (room == 0 || FramesFed >= Info->FrameCount) break;
        }
        // The next window starts at the first unfed frame, so a frame cut by the previous window's
        // end is read whole here.
        window = Map(DataOffset);
        windowAt = DataOffset;
        data = window.Data;
        available = window.Available;
    }
    // Runs also when the loop stopped early; the engine then marks the fingerprint Incomplete
    // unless its buffer is full.
    Engine->ComputeAudioHash(Info);
}
