/*
 * Computes MD5 digests and turns them into the hex, two-half and signed 64-bit forms used by the
 * rest of the program. TMD5Digester collects input in Add and passes each full 64-byte block to
 * Transform. Transform runs the 64 steps through the Step templates and adds the result into the
 * four state words. Partial input waits in Buffer, and its length is read from BitCount. Finish
 * pads a copy and reads the digest out of that copy's state, so adding may go on after it.
 * MD5Digest is the one-shot path under the other helpers, and HexTo64 parses halves of
 * MD5HexString's text for StringHash64.
 */
#include "core/Md5.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace {

// The constant added at each of the 64 steps, indexed by step number.
constexpr std::uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// The left rotation of each step: four values that repeat through each 16-step round.
constexpr int kShifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// A 32-bit rotation that is defined for n from 1 to 31; every kShifts value lies between 4 and 23,
// so no shift by 0 or 32 occurs.
constexpr std::uint32_t RotateLeft(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Step i of the 64, with its round's function and message word known at compile time.
template <int i>
inline void Step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                 const std::uint32_t m[16]) {
    std::uint32_t f;
    int g;
    if constexpr (i < 16) {
        // Round 1: each bit of f is c's where b has a 1 and d's elsewhere, and the words are taken
        // in order.
        f = d ^ (b & (c ^ d));
        g = i;
    } else if constexpr (i < 32) {
        f = c ^ (d & (b ^ c));
        // Round 2: each bit of f is b's where d has a 1 and c's elsewhere; step 17 takes word (85
        // + 1) % 16 = 6.
        g = (5 * i + 1) % 16;
    } else if constexpr (i < 48) {
        f = b ^ c ^ d;
        // Step 33 takes word (99 + 5) % 16 = 8.
        g = (3 * i + 5) % 16;
    } else {
        f = c ^ (b | ~d);
        // Step 50 takes word 350 % 16 = 14.
        g = (7 * i) % 16;
    }
    // Every sum wraps modulo 2^32 as uint32_t arithmetic, and only a changes; Steps4 turns which
    // variable plays a.
    a = b + RotateLeft(a + f + kSines[i] + m[g], kShifts[i]);
}

// Four steps; the roles of a, b, c, d turn by one at each.
template <int i>
inline void Steps4(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                   const std::uint32_t m[16]) {
    Step<i>(a, b, c, d, m);
    Step<i + 1>(d, a, b, c, m);
    Step<i + 2>(c, d, a, b, m);
    Step<i + 3>(b, c, d, a, m);
}

// The comma fold runs Steps4<0>, Steps4<4> and so on up to Steps4<60>, left to right, so all 64
// steps happen in order, each with constant template arguments.
template <int... k>
inline void AllSteps(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                     const std::uint32_t m[16], std::integer_sequence<int, k...>) {
    (Steps4<4 * k>(a, b, c, d, m), ...);
}

void Transform(std::uint32_t state[4], const unsigned char block[64]) {
    std::uint32_t m[16];
    // Message words are little-endian, so on a little-endian host the bytes already lie in that
    // order; elsewhere each word is built byte by byte.
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(m, block, sizeof m);
    } else {
        for (int i = 0; i < 16; ++i)
            m[i] = std::uint32_t(block[i * 4]) | std::uint32_t(block[i * 4 + 1]) << 8 |
                   std::uint32_t(block[i * 4 + 2]) << 16 | std::uint32_t(block[i * 4 + 3]) << 24;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    AllSteps(a, b, c, d, m, std::make_integer_sequence<int, 16>{});
    // The block's result is added to the state it started from, wrapping modulo 2^32.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

void TMD5Digester::Add(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The bytes waiting in Buffer follow from the count before this call: after 130 bytes, 130 %
    // 64 = 2.
    std::size_t used = (BitCount / 8) % 64;
    // The count wraps at 2^64 bits.
    BitCount += std::uint64_t(length) * 8;
    if (used > 0) {
        // With 60 bytes waiting and 10 added, 4 fill the block, which is then transformed, and the
        // other 6 are kept at the end.
        const std::size_t take = std::min(length, 64 - used);
        std::memcpy(Buffer + used, bytes, take);
        used += take;
        bytes += take;
        length -= take;
        // The block is still not full, so nothing is transformed yet.
        if (used < 64) return;
        Transform(State, Buffer);
    }
    // Whole blocks are transformed straight from the caller's memory, without passing through
    // Buffer.
    for (; length >= 64; bytes += 64, length -= 64)
        Transform(State, bytes);
    // The tail, fewer than 64 bytes, goes to the start of Buffer, which holds nothing waiting at
    // this point.
    std::memcpy(Buffer, bytes, length);
}

void TMD5Digester::Finish(unsigned char digest[16]) const {
    // Padding works on a copy, so this object keeps its state.
    TMD5Digester last = *this;
    const std::uint64_t bits = BitCount;
    static const unsigned char padding[64] = {0x80};
    const std::size_t used = (bits / 8) % 64;
    // The 0x80 byte and its zeros bring the length to 56 modulo 64: 55 waiting bytes take 1 byte
    // of padding, 56 take 64, and 0 take 56.
    last.Add(padding, used < 56 ? 56 - used : 120 - used);
    unsigned char count[8];
    // This is the bit count from before the padding, least significant byte first; with it the
    // total becomes a multiple of 64, so the last block is transformed.
    for (int i = 0; i < 8; ++i)
        count[i] = static_cast<unsigned char>(bits >> (8 * i));
    last.Add(count, 8);
    // The digest is the four state words, each written least significant byte first.
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<unsigned char>(last.State[i / 4] >> (8 * (i % 4)));
    // The copy is wiped before it goes out of scope.
    std::memset(static_cast<void*>(&last), 0, sizeof last);
}

void CreateMD5(TMD5** md5) {
    *md5 = new TMD5;
}

void FreeMD5(TMD5** md5) {
    // A null md5 is accepted and does nothing.
    if (md5) delete *md5;
}

void MD5Digest(const void* data, std::uint32_t length, unsigned char digest[16]) {
    TMD5Digester digester;
    digester.Add(data, length);
    digester.Finish(digest);
}

QByteArray MD5HexString(TMD5*, const void* data, std::uint32_t length) {
    unsigned char digest[16];
    MD5Digest(data, length, digest);
    // toHex writes two lower-case digits per byte, in digest order.
    return QByteArray(reinterpret_cast<const char*>(digest), 16).toHex();
}

void MD5Digest64(TMD5*, const void* data, std::uint32_t length, std::uint64_t& secondHalf,
                 std::uint64_t& firstHalf) {
    unsigned char digest[16];
    MD5Digest(data, length, digest);
    firstHalf = 0;
    secondHalf = 0;
    // Going from byte 7 down leaves byte 0 as the least significant: bytes 01 to 08 give firstHalf
    // 0x0807060504030201.
    for (int i = 7; i >= 0; --i) {
        firstHalf = firstHalf << 8 | digest[i];
        secondHalf = secondHalf << 8 | digest[8 + i];
    }
}

namespace {

// "0x" + piece through the integer conversion: 32 bits that wrap, 0 when not hexadecimal.
std::int32_t HexPiece(const QByteArray& piece) {
    // An empty piece, such as one taken past the end of the text, counts 0.
    if (piece.isEmpty()) return 0;
    std::uint32_t value = 0;
    for (const char c : piece) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return 0;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    // For example, ffffffff gives -1.
    return static_cast<std::int32_t>(value);
}

} // namespace

std::int64_t HexTo64(const QByteArray& hex, bool firstHalf) {
    // These are text positions 0 to 15 or 16 to 31.
    const int start = firstHalf ? 0 : 16;
    const std::uint32_t high = static_cast<std::uint32_t>(HexPiece(hex.mid(start, 8)));
    const std::int32_t low = HexPiece(hex.mid(start + 8, 8));
    // low is sign-extended before the addition: high 1 with low ffffffff gives 2^32 - 1, and high
    // 0 with low 80000000 gives -2^31.
    return static_cast<std::int64_t>((std::uint64_t(high) << 32) +
                                     static_cast<std::uint64_t>(std::int64_t(low)));
}

std::int64_t StringHash64(TMD5* md5, const QByteArray& text, bool firstHalf) {
    return HexTo64(MD5HexString(md5, text.constData(), static_cast<std::uint32_t>(text.size())), firstHalf);
}
