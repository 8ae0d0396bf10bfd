/*
 * Computes 64-bit CRCs, by a byte table or by carry-less multiply folding on x86-64 CPUs that have
 * it, and table CRC-32s, and applies either to a file. Open checks the file and fixes dataSize.
 * ComputeCRC then either reads all of it in 1 MiB blocks through MapNext or reads 4096-byte chunks
 * separated by skips through Map; both fill the view through ReadView with pread. The view buffer
 * is borrowed from a per-thread one when it is free, and otherwise owned by the object.
 */
#include "fingerprint/CRC3264.h"

#include "core/ExceptionEx.h"
#include "core/ReadFailure.h"
#include "platform/ShareClose.h"

#include <QFile>

#include <array>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

const std::uint64_t kPoly64 = 0x95AC9329AC4BC9B5ULL; // reflected Jones polynomial
const std::uint32_t kPoly32 = 0xEDB88320U;
const std::int64_t kBlock = 1 << 20; // sequential views
const std::int64_t kChunk = 4096;    // sampled chunks

// Entry i is byte i run through eight shift-and-reduce rounds, the usual reflected byte table.
template <typename T> constexpr std::array<T, 256> MakeTable(T poly) {
    std::array<T, 256> table{};
    for (unsigned i = 0; i < 256; i++) {
        T c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint64_t, 256> kTable64 = MakeTable<std::uint64_t>(kPoly64);
constexpr std::array<std::uint32_t, 256> kTable32 = MakeTable<std::uint32_t>(kPoly32);

#if defined(__x86_64__)

// x^n mod P in the reflected form (bit i holds the coefficient of x^(63-i)).
constexpr std::uint64_t XPowMod(unsigned n) {
    // Starts from x^0, which the reflected form keeps in bit 63, and multiplies by x once per
    // round, reducing by the polynomial.
    std::uint64_t v = 1ULL << 63;
    for (unsigned i = 0; i < n; i++)
        v = (v & 1) ? (v >> 1) ^ kPoly64 : v >> 1;
    return v;
}

// A 128-bit lane holds H (its first 8 bytes) and L as H x^64 + L. Moving it d
// bits on multiplies H by x^(d+64) and L by x^d; a carry-less product of two
// reflected values lands one degree low, so the constants are x^(n-1) mod P.
constexpr std::uint64_t FoldConstant(unsigned n) {
    return XPowMod(n - 1);
}

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i lane, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11));
}

// length >= 128.
__attribute__((target("pclmul,sse2"))) std::uint64_t Crc64Clmul(std::uint64_t running, const std::uint8_t* p,
                                                                std::size_t length) {
    // _mm_set_epi64x puts its second argument in the low half, so a lane's first 8 bytes meet
    // x^(1024+63) and its last 8 meet x^1023: a move of 1024 bits, the 128 bytes of the eight
    // lanes; by128 moves one lane, 16 bytes.
    const __m128i by1024 = _mm_set_epi64x(static_cast<long long>(FoldConstant(1024)),
                                          static_cast<long long>(FoldConstant(1024 + 64)));
    const __m128i by128 = _mm_set_epi64x(static_cast<long long>(FoldConstant(128)),
                                         static_cast<long long>(FoldConstant(128 + 64)));
    auto load = [](const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };

    __m128i lane[8];
    for (int i = 0; i < 8; i++)
        lane[i] = load(p + 16 * i);
    // Without inversion the running value is simply the first 8 bytes' partner.
    lane[0] = _mm_xor_si128(lane[0], _mm_cvtsi64_si128(static_cast<long long>(running)));
    p += 128;
    length -= 128;
    // Each round folds every lane 128 bytes on and adds the next 128 bytes, eight independent
    // products per round.
    while (length >= 128) {
        for (int i = 0; i < 8; i++)
            lane[i] = _mm_xor_si128(Fold(lane[i], by1024), load(p + 16 * i));
        p += 128;
        length -= 128;
    }
    // Folds the eight lanes into one, each step moving the total one lane on before adding the
    // next lane.
    __m128i acc = lane[0];
    for (int i = 1; i < 8; i++)
        acc = _mm_xor_si128(Fold(acc, by128), lane[i]);
    while (length >= 16) {
        acc = _mm_xor_si128(Fold(acc, by128), load(p));
        p += 16;
        length -= 16;
    }
    // The folded 16 bytes have the CRC of everything before them.
    alignas(16) std::uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), acc);
    return Crc64UpdateTable(Crc64UpdateTable(0, rest, 16), p, length);
}

// Static initialisers may run before the compiler's own CPU detection: ask for it first.
const bool kHasClmul = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}();

#else
const bool kHasClmul = false;
#endif

// A thread's view buffer, lent to one reader at a time.
struct TThreadView {
    std::unique_ptr<std::uint8_t[]> Bytes;
    std::int64_t Size = 0;
    bool Lent = false;
};
// Lent marks it taken, so a second reader alive on the same thread falls back to its own buffer.
thread_local TThreadView ThreadView;

} // namespace

// With no inversion in or out, a CRC can be continued chunk by chunk: updating with a and then
// with b equals updating with a followed by b, which the fast path relies on.
std::uint64_t Crc64UpdateTable(std::uint64_t running, const void* data, std::size_t length) {
    const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
    std::uint64_t c = running;
    for (std::size_t i = 0; i < length; i++)
        c = (c >> 8) ^ kTable64[(c ^ p[i]) & 0xFF];
    return c;
}

std::uint64_t Crc64Update(std::uint64_t running, const void* data, std::size_t length) {
#if defined(__x86_64__)
    // The fast path needs 128 bytes to fill its eight lanes.
    if (kHasClmul && length >= 128)
        return Crc64Clmul(running, static_cast<const std::uint8_t*>(data), length);
#endif
    return Crc64UpdateTable(running, data, length);
}

bool Crc64HasFastPath() {
    return kHasClmul;
}

std::uint32_t Crc32Update(std::uint32_t running, const void* data, std::size_t length) {
    const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
    // Inverting on entry and exit keeps chaining possible, since each call undoes the previous
    // call's final inversion.
    std::uint32_t c = ~running;
    for (std::size_t i = 0; i < length; i++)
        c = (c >> 8) ^ kTable32[(c ^ p[i]) & 0xFF];
    return ~c;
}

TFileCRC3264::TFileCRC3264(const UnicodeString& fileName, bool useCrc32, std::int64_t byteLimit)
    : useCrc32(useCrc32) {
    Open(QFile::encodeName(fileName), fileName, byteLimit);
}

TFileCRC3264::TFileCRC3264(const QByteArray& path, bool useCrc32, std::int64_t byteLimit)
    : useCrc32(useCrc32) {
    Open(path, QFile::decodeName(path), byteLimit);
}

void TFileCRC3264::Open(const QByteArray& path, const UnicodeString& fileName, std::int64_t byteLimit) {
    // Records the failure, closes the descriptor and sets it to -1 so the destructor does not
    // close it again, then throws.
    auto fail = [&](int line, const char* message, int code) {
        NoteReadFailure(code);
        if (file >= 0) CloseReadFile(file);
        file = -1;
        throw ExceptionEx("CRC3264", line, "TFileCRC3264", message, 4, fileName, code);
    };
    file = open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) fail(408, "CRC Error: CreateFile", errno);
    struct stat st;
    if (fstat(file, &st) != 0) fail(408, "CRC Error: CreateFile", errno);
    if (!S_ISREG(st.st_mode)) fail(408, "CRC Error: CreateFile", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    fileSize = st.st_size;
    // A byteLimit of 0 or less means the whole file; a limit of 1000 on a 500-byte file gives 500.
    dataSize = byteLimit > 0 ? std::min(byteLimit, fileSize) : fileSize;
    // Nothing to read is refused here, as an empty mapping would be.
    if (dataSize <= 0) fail(424, "CRC Error: CreateFileMapping", EINVAL);
}

TFileCRC3264::~TFileCRC3264() {
    if (file >= 0) CloseReadFile(file);
    // Hands the thread's buffer back for the next reader on this thread.
    if (lent) ThreadView.Lent = false;
}

std::uint8_t* TFileCRC3264::ViewBuffer(std::int64_t size) {
    // Decided once per object: it borrows the thread's buffer only before it has one of its own
    // and while no one else holds it; once lent, it stays lent until destruction.
    if (!lent && ownViewSize == 0 && !ThreadView.Lent) lent = ThreadView.Lent = true;
    if (lent) {
        // Sized for a whole view at once, so that the first small read does not leave it short.
        if (ThreadView.Size < size) {
            ThreadView.Bytes.reset();
            ThreadView.Size = std::max(size, kBlock);
            ThreadView.Bytes.reset(new std::uint8_t[static_cast<std::size_t>(ThreadView.Size)]);
        }
        return ThreadView.Bytes.get();
    }
    if (ownViewSize < size) {
        ownView.reset();
        ownView.reset(new std::uint8_t[static_cast<std::size_t>(size)]);
        ownViewSize = size;
    }
    return ownView.get();
}

void TFileCRC3264::SetSampling(int value) {
    // Above 100 the skip would turn negative and the chunks never reach the end.
    percent = std::min(value, 100);
}

std::uint64_t TFileCRC3264::Run(std::uint64_t running, const std::uint8_t* bytes, std::int64_t length) const {
    if (length <= 0) return running;
    if (useCrc32)
        return Crc32Update(static_cast<std::uint32_t>(running), bytes, static_cast<std::size_t>(length));
    return Crc64Update(running, bytes, static_cast<std::size_t>(length));
}

// pread may return fewer bytes than asked, so it loops; EINTR is retried, and 0 bytes before the
// end means the file shrank, reported as EIO.
void TFileCRC3264::ReadView(std::int64_t offset, std::int64_t size, int line, const char* function) {
    hasView = false;
    view = ViewBuffer(size);
    std::int64_t done = 0;
    while (done < size) {
        const ssize_t n = pread(file, view + done, static_cast<std::size_t>(size - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) { // an error, or the file was cut short since it was opened
            const int error = n < 0 ? errno : EIO;
            NoteReadFailure(error);
            throw ExceptionEx("CRC3264", line, function, "CRC Error: MapViewOfFile", 4, "", error);
        }
        done += n;
    }
    viewOffset = offset;
    viewSize = size;
    hasView = true;
}

bool TFileCRC3264::MapNext(std::int64_t offset) {
    hasView = false;
    std::int64_t inner = 0;
    if (offset != 0) {
        // A nonzero offset jumps to its block; 0 continues with the block after the last one read.
        nextBlock = static_cast<std::int32_t>(offset / kBlock);
        inner = offset % kBlock;
    }
    const std::int64_t blockOffset = std::int64_t{nextBlock} * kBlock;
    const std::int64_t rest = dataSize - blockOffset;
    // With 2.5 MiB of data, blocks 0 and 1 are full and block 2 holds the last 0.5 MiB, so the
    // call returns true there.
    const bool last = rest <= kBlock;
    // A start at or past the end reads nothing.
    ReadView(blockOffset, std::clamp<std::int64_t>(rest, 0, kBlock), 296, "MapNext");
    data = view + std::min(inner, viewSize);
    dataLength = static_cast<std::int32_t>(std::max<std::int64_t>(viewSize - inner, 0));
    nextBlock++;
    return last;
}

void TFileCRC3264::Map(std::int64_t offset, std::int64_t length) {
    // Reuses the current view when the chunk lies inside it, so chunks that fall inside one view
    // share a single read.
    if (!(hasView && viewOffset <= offset && offset + length <= viewOffset + viewSize)) {
        const std::int64_t start = offset / kBlock * kBlock;
        const std::int64_t need = offset + length - start;
        // Rounds need up to whole blocks of kBlock, the factor being 1 / 1048576: need 5000 gives
        // one block, which is then capped at the data's end.
        std::int64_t size =
            static_cast<std::int64_t>(std::ceil(static_cast<float>(need) * 9.5367431640625e-07f)) * kBlock;
        size = std::min(size, dataSize - start);
        ReadView(start, size, 252, "Map");
    }
    data = view + (offset - viewOffset);
}

std::uint64_t TFileCRC3264::ComputeCRC(std::int64_t startOffset, std::uint64_t running) {
    if (percent >= 100) {
        bool last = MapNext(startOffset);
        for (;;) {
            running = Run(running, data, dataLength);
            if (last) break;
            last = MapNext(0);
        }
    } else {
        // Percent 25 reads 4096 bytes and then skips 75 x 4096 / 100 = 3072 bytes.
        const std::int64_t skip = (100 - std::int64_t{percent}) * kChunk / 100;
        std::int64_t offset = startOffset;
        std::int64_t remaining = dataSize - startOffset;
        while (remaining > 0) {
            const std::int64_t chunk = std::min(remaining, kChunk);
            Map(offset, chunk);
            running = Run(running, data, chunk);
            offset += chunk + skip;
            // remaining may go below zero after the last chunk, which ends the loop.
            remaining -= chunk + skip;
        }
    }
    return useCrc32 ? (running & 0xFFFFFFFFULL) : running;
}
