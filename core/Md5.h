// MD5 digests (RFC 1321) and the forms the program keeps of them.
//
// The scan items key a file by the MD5 of its full path (MD5Digest64), and the
// system report derives a 64-bit disk identifier from the MD5 of a text
// (StringHash64). Both end up in stored keys, so their exact forms matter:
// MD5HexString writes the digest bytes in order as lower-case "%02x"; HexTo64
// joins two 8-digit pieces as high * 2^32 + (signed) low.
#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>

// Holds no state; every digest runs on a context local to the call.
struct TMD5 {};

void CreateMD5(TMD5** md5);
// Frees the object; the pointer itself is left as it was.
void FreeMD5(TMD5** md5);

// A digest fed in pieces. A copy goes on from where the original stands, so a
// common beginning is digested once for several texts.
class TMD5Digester {
public:
    void Add(const void* data, std::size_t length);
    // The digest of everything added so far; more may be added afterwards.
    void Finish(unsigned char digest[16]) const;

private:
    std::uint32_t State[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::uint64_t BitCount = 0;
    unsigned char Buffer[64] = {};
};

// The 16-byte digest, in RFC 1321 order.
void MD5Digest(const void* data, std::uint32_t length, unsigned char digest[16]);
// 32 lower-case hexadecimal digits.
QByteArray MD5HexString(TMD5* md5, const void* data, std::uint32_t length);
// Digest bytes 0..7 into firstHalf and 8..15 into secondHalf, least significant byte first.
void MD5Digest64(TMD5* md5, const void* data, std::uint32_t length, std::uint64_t& secondHalf,
                 std::uint64_t& firstHalf);
// Hex digits 1..16 (firstHalf) or 17..32 as two 32-bit pieces; a piece that is not
// hexadecimal counts 0, a piece cut short by the end of the text keeps its digits.
std::int64_t HexTo64(const QByteArray& hex, bool firstHalf);
std::int64_t StringHash64(TMD5* md5, const QByteArray& text, bool firstHalf);
