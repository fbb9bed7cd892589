// The stand-in's own DES on the standard's known answers: single blocks
// (the textbook example, the classic "Now is t" block, weak-key and
// variable-plaintext and variable-key answers), the CBC example of the mode
// standard, and the short last piece of the protocol's CBC.
// test-label: server
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testserver/svdes.h"

namespace {

using namespace standin;
using Bytes = std::vector<u8>;

Bytes hex(const std::string& h)
{
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((u8)std::stoul(h.substr(i, 2), nullptr, 16));
    return out;
}

u64 hex64(const char* h) { return std::stoull(h, nullptr, 16); }

TEST(StandInDes, SingleBlocksGiveTheStandardsKnownAnswers)
{
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
        {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
        // Variable plaintext under the key of all parity bits.
        {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
        {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
        {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
        // Variable key, plaintext zero.
        {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
        // The parity bits of the key do not count.
        {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
        {"0101010101010101", "0000000000000000", "8CA64DE9C1B123A7"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + std::string(" ") + c.plain);
        Bytes key = hex(c.key);
        SvDesKey k;
        svDesSetKey(key.data(), k);
        EXPECT_EQ(svDesBlock(k, hex64(c.plain), true), hex64(c.cipher));
        EXPECT_EQ(svDesBlock(k, hex64(c.cipher), false), hex64(c.plain));
    }
}

TEST(StandInDes, CbcGivesTheModeStandardsExampleAndKeepsAShortPiecesLength)
{
    Bytes key = hex("0123456789ABCDEF"), iv = hex("1234567890ABCDEF");
    std::string text = "Now is the time for all ";
    Bytes data(text.begin(), text.end());
    svDesCbc(key.data(), iv.data(), data.data(), data.size(), true);
    EXPECT_EQ(data, hex("E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6"));
    svDesCbc(key.data(), iv.data(), data.data(), data.size(), false);
    EXPECT_EQ(std::string(data.begin(), data.end()), text);

    // A piece shorter than a block is XORed with the encipherment of the
    // last cipher block: "Now is the time for all " enciphered, then "ab".
    Bytes more(text.begin(), text.end());
    more.push_back('a');
    more.push_back('b');
    svDesCbc(key.data(), iv.data(), more.data(), more.size(), true);
    EXPECT_EQ(Bytes(more.begin(), more.begin() + 24), hex("E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6"));
    SvDesKey k;
    svDesSetKey(key.data(), k);
    u64 pad = svDesBlock(k, hex64("683788499A7C05F6"), true);
    EXPECT_EQ(more[24], (u8)('a' ^ (u8)(pad >> 56)));
    EXPECT_EQ(more[25], (u8)('b' ^ (u8)(pad >> 48)));
    svDesCbc(key.data(), iv.data(), more.data(), more.size(), false);
    EXPECT_EQ(std::string(more.begin(), more.end()), text + "ab");

    // Only a short piece: XORed with the encipherment of the vector.
    Bytes three = {1, 2, 3};
    svDesCbc(key.data(), iv.data(), three.data(), three.size(), true);
    u64 ivPad = svDesBlock(k, hex64("1234567890ABCDEF"), true);
    EXPECT_EQ(three, (Bytes{(u8)(1 ^ (u8)(ivPad >> 56)), (u8)(2 ^ (u8)(ivPad >> 48)), (u8)(3 ^ (u8)(ivPad >> 40))}));
}

} // namespace
