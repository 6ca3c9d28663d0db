// Published vectors for the crypto layer: SHA-256 (FIPS 180-2), HMAC-SHA256 (RFC 4231),
// HKDF-SHA256 (RFC 5869), PBKDF2-HMAC-SHA256 (RFC 7914) and AES-256-GCM (the published GCM
// test case 16).

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "Varnel/platform/openssl/aes_gcm.h"
#include "Varnel/platform/openssl/crypto_provider_error.h"
#include "Varnel/platform/openssl/key_derivation.h"
#include "Varnel/platform/openssl/secure_random.h"
#include "Varnel/platform/openssl/sha256.h"
#include "Varnel/platform/openssl/symmetric_key.h"
#include "tests/support/hex.h"

namespace varnel {
namespace {

using testing::fromHex;
using testing::toHex;

// Feeding the message in pieces must give the digest of the whole.
TEST(Sha256, MatchesPublishedDigestsOneShotAndIncremental) {
  EXPECT_EQ(toHex(sha256(asBytes(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(toHex(sha256(asBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The empty update in the middle must leave the state alone, so "a", "" and "bc" end in the
  // digest of "abc".
  EXPECT_EQ(toHex(Sha256().update(asBytes("a")).update(asBytes("")).update(asBytes("bc")).finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The keys of 20, 4 and 131 bytes fall on both sides of SHA-256's 64-byte block: the short ones
// are padded with zeros, the long one is replaced by its digest.
TEST(HmacSha256, MatchesRfc4231) {
  struct Case {
    Bytes key;
    std::string data;
    const char* mac;
  } cases[] = {
      {Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {toBytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) EXPECT_EQ(toHex(hmacSha256(c.key, asBytes(c.data))), c.mac);
}

// The 42 bytes asked for are more than one 32-byte HMAC output, so the expansion has to run twice
// and keep 10 bytes of its second block.
TEST(HkdfSha256, MatchesRfc5869IncludingTheEmptySalt) {
  Bytes ikm(22, 0x0b);
  EXPECT_EQ(toHex(hkdfSha256(ikm, fromHex("000102030405060708090a0b0c"),
                             fromHex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // An empty salt counts as 32 zero bytes in HKDF. HMAC pads a short key with zeros anyway, so
  // both give the same result.
  EXPECT_EQ(toHex(hkdfSha256(ikm, {}, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// An output of 64 bytes takes two 32-byte blocks, which brings the block counter into play. The
// first vector does a single iteration; the second, with 80000, tests the loop and takes most of
// the time.
TEST(Pbkdf2HmacSha256, MatchesRfc7914) {
  EXPECT_EQ(toHex(pbkdf2HmacSha256(asBytes("passwd"), asBytes("salt"), 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664"
            "b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(toHex(pbkdf2HmacSha256(asBytes("Password"), asBytes("NaCl"), 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb84"
            "1b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

// Inputs and expected output shared by the cipher tests. The plaintext is 60 bytes, so its last
// block holds 12 bytes instead of 16 and partial blocks are covered too.
class AesGcmTest : public ::testing::Test {
 protected:
  const Bytes key = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes nonce = fromHex("cafebabefacedbaddecaf888");
  const Bytes aad = fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes plaintext = fromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
      "49a6b525b16aedf5aa0de657ba637b39");
  // Ciphertext and tag are kept as hex text so that tests can join them or swap a few digits
  // before decoding.
  const std::string ciphertext =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
      "56828838c5f61e6393ba7a0abcc9f662";
  const std::string tag = "76fc6ece0f4e1768cddf8853bb2d551b";
};

TEST_F(AesGcmTest, SealsTheNistVectorAndOpensItAgain) {
  AesGcm cipher(key);
  // The combined form is the ciphertext with the tag behind it, 60 + 16 = 76 bytes, whereas open
  // takes the two apart.
  EXPECT_EQ(toHex(cipher.sealCombined(nonce, aad, plaintext)), ciphertext + tag);
  Bytes opened(plaintext.size());
  ASSERT_TRUE(cipher.open(nonce, aad, fromHex(ciphertext), fromHex(tag), opened));
  EXPECT_EQ(opened, plaintext);
  // The same context serves any number of calls in either direction.
  EXPECT_EQ(toHex(cipher.sealCombined(nonce, aad, plaintext)), ciphertext + tag);
}

TEST_F(AesGcmTest, RefusesAlteredInputsAndLeavesNoPlaintextBehind) {
  AesGcm cipher(key);
  // Each row spoils one input and keeps the others right. The nonce, ciphertext and tag rows flip
  // a single bit (52 becomes 53 in the ciphertext), the aad row drops the last byte, and the short
  // rows have 15 bytes of tag and 11 of nonce.
  struct Case {
    const char* what;
    Bytes nonce, aad, ciphertext, tag;
  } cases[] = {
      {"nonce", fromHex("cafebabefacedbaddecaf889"), aad, fromHex(ciphertext), fromHex(tag)},
      {"aad", nonce, Bytes(aad.begin(), aad.end() - 1), fromHex(ciphertext), fromHex(tag)},
      {"ciphertext", nonce, aad, fromHex("532d" + ciphertext.substr(4)), fromHex(tag)},
      {"tag", nonce, aad, fromHex(ciphertext), fromHex("76fc6ece0f4e1768cddf8853bb2d551a")},
      {"short tag", nonce, aad, fromHex(ciphertext), fromHex("76fc6ece0f4e1768cddf8853bb2d55")},
      {"short nonce", fromHex("cafebabefacedbaddecaf8"), aad, fromHex(ciphertext), fromHex(tag)},
  };
  for (const Case& c : cases) {
    // The buffer starts as 0xEE so that the zeros expected below prove that open wiped it. One
    // that began as zeros would pass untouched.
    Bytes opened(c.ciphertext.size(), 0xEE);
    EXPECT_FALSE(cipher.open(c.nonce, c.aad, c.ciphertext, c.tag, opened)) << c.what;
    EXPECT_EQ(opened, Bytes(c.ciphertext.size(), 0)) << c.what;
  }
}

// The order of calls is beginOpen, any number of continueOpen, then finishOpen with the tag.
// Plaintext is written before the tag is checked, so it must not be relied on until finishOpen
// returns true.
TEST_F(AesGcmTest, OpensInPiecesAsInOneGoAndRefusesAWrongTagAtTheEnd) {
  AesGcm cipher(key);
  const Bytes stored = fromHex(ciphertext);
  // Cuts at block boundaries, inside blocks, and empty pieces; in place and into another buffer.
  const std::vector<std::vector<std::size_t>> cuts = {{}, {0, 60}, {16, 32}, {1, 17, 59}, {60}};
  for (const auto& at : cuts) {
    for (bool inPlace : {false, true}) {
      // In place, the buffer starts as the ciphertext and is both input and output. Each piece
      // reads bytes that no earlier piece has overwritten.
      Bytes out = inPlace ? stored : Bytes(stored.size(), 0xEE);
      ASSERT_TRUE(cipher.beginOpen(nonce, aad));
      std::size_t from = 0;
      // The cuts are end offsets: {1, 17, 59} gives pieces of 1, 16 and 42 bytes, and the call
      // after the loop takes the last one.
      for (std::size_t to : at) {
        ASSERT_TRUE(cipher.continueOpen(ByteView(inPlace ? out : stored).subspan(from, to - from),
                                        std::span(out).subspan(from, to - from)));
        from = to;
      }
      ASSERT_TRUE(cipher.continueOpen(ByteView(inPlace ? out : stored).subspan(from),
                                      std::span(out).subspan(from)));
      EXPECT_TRUE(cipher.finishOpen(fromHex(tag)));
      EXPECT_EQ(out, plaintext);
    }
  }
  Bytes out(stored.size());
  ASSERT_TRUE(cipher.beginOpen(nonce, aad));
  ASSERT_TRUE(cipher.continueOpen(stored, out));
  EXPECT_FALSE(cipher.finishOpen(fromHex("76fc6ece0f4e1768cddf8853bb2d551a")));
  EXPECT_FALSE(cipher.beginOpen(fromHex("cafebabefacedbaddecaf8"), aad));  // short nonce
  ASSERT_TRUE(cipher.beginOpen(nonce, aad));
  // This leaves an opening begun but not finished, and the one-shot open below must still start
  // afresh.
  EXPECT_FALSE(cipher.continueOpen(stored, std::span(out).first(10)));  // output of another length
  // The context is usable again after failures.
  Bytes opened(plaintext.size());
  EXPECT_TRUE(cipher.open(nonce, aad, stored, fromHex(tag), opened));
  EXPECT_EQ(opened, plaintext);
}

// Sixteen bytes would be a valid AES-128 key, so the length has to be checked against 32
// explicitly. A bad key throws, while a bad nonce or tag makes the call return false.
TEST_F(AesGcmTest, RefusesKeysThatAreNot256Bits) {
  EXPECT_THROW(AesGcm(Bytes(16, 1)), CryptoProviderError);
  EXPECT_THROW(AesGcm(Bytes{}), CryptoProviderError);
}

TEST(SymmetricKey, ComparesByBytesAndDrawsFreshRandomKeys) {
  SymmetricKey a = SymmetricKey::random();
  EXPECT_EQ(a.bitCount(), 256u);
  EXPECT_EQ(a, SymmetricKey(a.bytes()));
  EXPECT_NE(a, SymmetricKey::random());
  // The two keys differ in length alone, so equality has to compare sizes as well as bytes.
  EXPECT_NE(SymmetricKey(Bytes(16, 0)), SymmetricKey(Bytes(32, 0)));
  EXPECT_NE(randomBytes(32), randomBytes(32));
}

}  // namespace
}  // namespace varnel
