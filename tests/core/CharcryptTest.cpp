/*
 * Checks the two text codings of Charcrypt: byte records built at compile or run time and read by
 * CharDecrypt, and 16-bit log entries written by CharEncrypt and read by CharUnencrypt. The
 * round-trip tests sweep all 256 seeds over many lengths and ask for the exact text back; the
 * others check the header rules and the refusal of frames that do not fit.
 */
#include "core/Charcrypt.h"

#include <gtest/gtest.h>

#include <random>

namespace {

template <class T> std::basic_string<T> permuted(std::basic_string<T> s) {
    Charcrypt::Permute(s.data(), s.size());
    return s;
}

// Makes a stored record at run time, as the constexpr maker does at compile time.
std::vector<std::uint8_t> makeRecord(const std::string& plain, std::uint8_t seed) {
    // The bytes are permuted, then XORed with key indices that start at (L + seed) % 255 and wrap
    // from 254 to 0; for L = 5 and seed 3 they run from 8 to 12. The header holds H = seed ^
    // kRecordMask after L ^ H, so XORing the two header bytes gives back the length.
    const std::size_t L = plain.size();
    std::vector<std::uint8_t> b(plain.begin(), plain.end());
    Charcrypt::Permute(b.data(), L);
    std::size_t k = (L + seed) % 255;
    for (std::size_t j = 0; j < L; ++j) {
        if (k > 254) k = 0;
        b[j] = static_cast<std::uint8_t>(b[j] ^ ((L + Charcrypt::kKeyTable[k]) % 256));
        ++k;
    }
    const auto H = static_cast<std::uint8_t>(seed ^ Charcrypt::kRecordMask);
    std::vector<std::uint8_t> rec{static_cast<std::uint8_t>(L ^ H), H};
    rec.insert(rec.end(), b.begin(), b.end());
    return rec;
}

} // namespace

TEST(Charcrypt, PermutationSwapsEverySecondPairFromTheEnds) {
    // Positions 0 and 5 swap, as do 2 and 3, while 1 and 4 stay, so "abcdef" becomes "fbdcea"; a
    // single character stays.
    EXPECT_EQ(permuted(std::string("abcdef")), "fbdcea");
    EXPECT_EQ(permuted(std::string("abcd")), "dbca");
    EXPECT_EQ(permuted(std::string("a")), "a");
    EXPECT_EQ(permuted(std::u16string(u"abcdef")), u"fbdcea");
}

TEST(Charcrypt, StoredRecordsRoundTripForEverySeedAndLength) {
    std::mt19937 rng(7);
    for (int seed = 0; seed < 256; ++seed) {
        // Odd seeds try every length from 1 to 127, even seeds every seventh (1, 8, ..., 127).
        // Characters run from 1 to 255, so a zero byte never occurs.
        for (std::size_t len = 1; len <= 127; len += (seed % 2 ? 1 : 7)) {
            std::string plain(len, '\0');
            for (auto& c : plain)
                c = static_cast<char>(rng() % 255 + 1);
            auto rec = makeRecord(plain, static_cast<std::uint8_t>(seed));
            ASSERT_EQ(CharDecrypt(rec.data()), plain) << "seed " << seed << " length " << len;
        }
    }
}

TEST(Charcrypt, CompileTimeRecordsDecode) {
    constexpr auto stored = Charcrypt::MakeStoredText("DuplicateFinder", 0x12);
    EXPECT_EQ(CharDecrypt(stored.data()), "DuplicateFinder");
    // The plain text does not stand in the record.
    const std::string raw(reinterpret_cast<const char*>(stored.data()), stored.bytes.size());
    // After the permutation and XOR, no run of the plain text appears in the stored bytes.
    EXPECT_EQ(raw.find("Duplicate"), std::string::npos);
    // A one-byte text is only XORed.
    constexpr auto one = Charcrypt::MakeStoredText("x", 200);
    EXPECT_EQ(CharDecrypt(one.data()), "x");
}

TEST(Charcrypt, HeaderWithZeroOrNegativeLengthGivesEmptyText) {
    // Header lengths of 128 and more count as negative and, like 0, give empty text, so 127 is the
    // longest record.
    for (int len : {0, 128, 200, 255}) {
        const std::uint8_t H = 0x42;
        const std::uint8_t rec[2] = {static_cast<std::uint8_t>(len ^ H), H}; // nothing follows the header
        EXPECT_EQ(CharDecrypt(rec), "") << len;
    }
}

TEST(Charcrypt, LogEntriesRoundTripForEverySeedAndManyLengths) {
    for (int seed = 0; seed < 256; ++seed) {
        for (std::size_t len : {0u, 1u, 2u, 3u, 6u, 254u, 255u, 256u, 1000u}) {
            std::u16string text(len, u'\0');
            for (std::size_t i = 0; i < len; ++i)
                text[i] = static_cast<char16_t>(0x20 + (i * 37 + seed) % 0xD700);
            const std::u16string enc = CharEncrypt(text, seed);
            ASSERT_EQ(enc.size(), len + 2);
            // The two header units XOR to the length, and the second XORed with kHeaderMask gives
            // the seed.
            EXPECT_EQ(static_cast<std::size_t>(enc[0] ^ enc[1]), len);
            EXPECT_EQ(enc[1] ^ Charcrypt::kHeaderMask, seed);
            std::u16string back;
            ASSERT_TRUE(CharUnencrypt(enc.data(), enc.size(), back));
            ASSERT_EQ(back, text) << "seed " << seed << " length " << len;
        }
    }
}

TEST(Charcrypt, ReaderRefusesAHeaderThatDoesNotFitItsFrame) {
    std::u16string enc = CharEncrypt(u"hello", 3);
    std::u16string back;
    // A frame one unit shorter than its header announces, and a frame too short to hold the
    // header, must both be refused.
    EXPECT_FALSE(CharUnencrypt(enc.data(), enc.size() - 1, back));
    EXPECT_FALSE(CharUnencrypt(enc.data(), 1, back));
}
