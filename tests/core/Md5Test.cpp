#include "core/Md5.h"

#include <QString>

#include <cstring>

#include <gtest/gtest.h>

namespace {

class Md5 : public ::testing::Test {
protected:
    void SetUp() override { CreateMD5(&md5); }
    void TearDown() override { FreeMD5(&md5); }
    TMD5* md5 = nullptr;
};

TEST_F(Md5, Rfc1321Vectors) {
    const struct {
        const char* input;
        const char* digest;
    } vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& v : vectors) {
        const QByteArray input(v.input);
        EXPECT_EQ(MD5HexString(md5, input.constData(), input.size()), v.digest) << v.input;
    }
    // Lengths around the padding boundaries (56 and 64 bytes) and over several blocks.
    const struct {
        int length;
        const char* digest;
    } runs[] = {
        {55, "04364420e25c512fd958a70738aa8f72"},  {56, "668a72d5ba17f08e62dabcafad6db14b"},
        {63, "7dc2ca208106a2f703567bdff99d8981"},  {64, "c1bb4f81d892b2d57947682aeb252456"},
        {65, "1bc932052302d074bdec39795fe00cf6"},  {119, "ab347a5f68c8a443cfcddc633f12c24f"},
        {120, "fb98667f98096de92620b64f46e1c5b5"}, {1000, "398533d48111e9f664b1f64cb10c4b63"},
    };
    for (const auto& r : runs) {
        const QByteArray input(r.length, 'x');
        EXPECT_EQ(MD5HexString(md5, input.constData(), input.size()), r.digest) << r.length;
    }
}

TEST_F(Md5, Digest64KeepsTheDigestsByteOrder) {
    std::uint64_t second = 1, first = 1;
    MD5Digest64(md5, "", 0, second, first);
    // d41d8cd98f00b204 e9800998ecf8427e, each half read least significant byte first.
    EXPECT_EQ(first, 0x04b2008fd98c1dd4ULL);
    EXPECT_EQ(second, 0x7e42f8ec980980e9ULL);
    // The scan items hash a path's UTF-16 units: the halves laid in memory give the digest back.
    const QString path = "/home/user/Pictures/IMG_0001.JPG";
    MD5Digest64(md5, path.utf16(), path.size() * 2, second, first);
    unsigned char key[16];
    std::memcpy(key, &first, 8);
    std::memcpy(key + 8, &second, 8);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(key), 16).toHex(),
              MD5HexString(md5, path.utf16(), path.size() * 2));
}

TEST(HexTo64, JoinsTwoPiecesWithASignedLowHalf) {
    const struct {
        const char* hex;
        bool firstHalf;
        std::uint64_t expected;
    } cases[] = {
        {"0000000100000002", true, 0x0000000100000002ULL},
        {"00000001ffffffff", true, 0x00000000FFFFFFFFULL},
        {"ffffffffffffffff", true, 0xFFFFFFFEFFFFFFFFULL},
        {"7fffffff80000000", true, 0x7FFFFFFE80000000ULL},
        {"00000000000000000000000300000004", false, 0x0000000300000004ULL},
        {"0000000500000006", false, 0},                // nothing past digit 16
        {"000000010000", true, 0x0000000100000000ULL}, // low piece cut short: "0000"
        {"00000001000000ff9", true, 0x00000001000000FFULL},
        {"abc", true, 0x00000ABC00000000ULL}, // a short high piece keeps its digits
        {"", true, 0},
        {"zz00000100000002", true, 0x0000000000000002ULL}, // a piece that is not hexadecimal counts 0
        {"00000001 0000002", true, 0x0000000100000000ULL},
        {"-000000100000002", true, 0x0000000000000002ULL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<std::uint64_t>(HexTo64(c.hex, c.firstHalf)), c.expected) << c.hex;
}

TEST_F(Md5, StringHash64) {
    // "abc": 900150983cd24fb0...: high 0x90015098, low 0x3cd24fb0.
    EXPECT_EQ(static_cast<std::uint64_t>(StringHash64(md5, "abc", true)), 0x900150983cd24fb0ULL);
    // "": d41d8cd98f00b204: the low piece is negative, so the high half drops by one.
    EXPECT_EQ(static_cast<std::uint64_t>(StringHash64(md5, "", true)), 0xd41d8cd88f00b204ULL);
}

} // namespace
