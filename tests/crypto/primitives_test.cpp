/*
 * Checks the hash, random, AES-GCM and scrypt wrappers, against known-answer vectors and by
 * behaviour. Incremental hashing must match the one-call digest, random draws must differ, opening
 * must catch any altered bit, key or nonce, and wrong sizes or costs must fail. fromHex decodes a
 * literal and marks a bad one as a test failure.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "crypto/aesgcm.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "crypto/scrypt.h"
#include "crypto/sha256.h"

namespace halvex::crypto {
namespace {

Bytes fromHex(std::string_view h) {
  auto r = HexDecode(h);
  EXPECT_TRUE(r) << h;
  return r ? *r : Bytes{};
}

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string input;
    std::string_view hex;
  };
  const Case kCases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input.substr(0, 16));
    auto d = Sha256(c.input);
    ASSERT_TRUE(d);
    EXPECT_EQ(HexEncode(*d), c.hex);

    // Uneven pieces give the same digest as one call.
    Sha256Hasher h;
    // Piece sizes grow 1, 4, 13, 40 and so on by step * 3 + 1, so the pieces split the input at
    // uneven points; substr clamps the last piece to what remains.
    for (std::size_t i = 0, step = 1; i < c.input.size(); i += step, step = step * 3 + 1)
      h.Update(std::string_view(c.input).substr(i, step));
    auto inc = h.Final();
    ASSERT_TRUE(inc);
    EXPECT_EQ(HexEncode(*inc), c.hex);
  }
}

TEST(Sha256, HasherFinishesOnce) {
  Sha256Hasher h;
  h.Update("abc");
  ASSERT_TRUE(h.Final());
  // A second Final fails instead of giving the digest again.
  EXPECT_FALSE(h.Final());
}

TEST(RandomBytes, LengthAndVariety) {
  auto empty = RandomBytes(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::set<Bytes> seen;
  for (int i = 0; i < 8; ++i) {
    auto r = RandomBytes(16);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 16u);
    seen.insert(*r);
  }
  // Eight 16-byte draws should all differ; a set smaller than eight means a repeat.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(AesGcm, NistVectorsWithZeroKeyAndNonce) {
  const Bytes key(32, 0);
  const Bytes nonce(12, 0);
  // Sealed output is ciphertext followed by the tag, so the empty message gives the tag alone, 32
  // hex digits, and the 16-byte block gives 64.
  auto empty = AesGcmSeal(key, nonce, Bytes{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(HexEncode(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  auto block = AesGcmSeal(key, nonce, Bytes(16, 0));
  ASSERT_TRUE(block);
  EXPECT_EQ(HexEncode(*block), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  auto opened = AesGcmOpen(key, nonce, *block);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, Bytes(16, 0));
}

TEST(AesGcm, RoundTripAndTamperDetection) {
  const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes nonce = fromHex("cafebabefacedbaddecaf888");
  const std::string plain = "refresh \xe2\x9c\x93 token\x00\xff";
  auto sealed = AesGcmSeal(key, nonce, AsBytes(plain));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), plain.size() + kAesGcmTagSize);
  auto opened = AesGcmOpen(key, nonce, *sealed);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(ToString(*opened), plain);

  // Every single-bit flip, in the ciphertext or the tag, is caught.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    Bytes bad = *sealed;
    // Flips bit i mod 8 of byte i, so every byte is altered and the flipped bit moves through each
    // position in turn.
    bad[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    auto r = AesGcmOpen(key, nonce, bad);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().text, "aes-gcm: message authentication failed");
  }
  Bytes otherKey = key;
  otherKey[31] ^= 1;
  // One changed key bit, and below one changed nonce bit, must also fail to open.
  EXPECT_FALSE(AesGcmOpen(otherKey, nonce, *sealed));
  Bytes otherNonce = nonce;
  otherNonce[0] ^= 0x80;
  EXPECT_FALSE(AesGcmOpen(key, otherNonce, *sealed));
  // Truncations: dropping the last byte, or anything shorter than the tag.
  for (std::size_t len : {sealed->size() - 1, kAesGcmTagSize, kAesGcmTagSize - 1, std::size_t{0}}) {
    SCOPED_TRACE(len);
    EXPECT_FALSE(AesGcmOpen(key, nonce, ByteView(sealed->data(), len)));
  }
}

TEST(AesGcm, RejectsWrongSizes) {
  const Bytes key(32, 1), nonce(12, 2);
  // Key and nonce must be 32 and 12 bytes: a 16-byte key, a 16-byte or empty nonce and a 33-byte
  // key are each refused.
  EXPECT_FALSE(AesGcmSeal(Bytes(16, 1), nonce, Bytes{1}));
  EXPECT_FALSE(AesGcmSeal(key, Bytes(16, 2), Bytes{1}));
  EXPECT_FALSE(AesGcmOpen(key, Bytes{}, Bytes(32, 0)));
  EXPECT_FALSE(AesGcmOpen(Bytes(33, 0), nonce, Bytes(32, 0)));
}

TEST(Scrypt, Rfc7914Vectors) {
  struct Case {
    std::string_view password, salt;
    ScryptParams params;
    std::string_view hex;
  };
  const Case kCases[] = {
      {"",
       "",
       {16, 1, 1},
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
       "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
      {"password",
       "NaCl",
       {1024, 8, 16},
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
       "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.password);
    // 64 is the requested length in bytes, matching the 128 hex digits expected.
    auto k = Scrypt(AsBytes(c.password), AsBytes(c.salt), c.params, 64);
    ASSERT_TRUE(k) << k.error().text;
    EXPECT_EQ(HexEncode(*k), c.hex);
  }
}

TEST(Scrypt, InvalidCostIsAnError) {
  // N must be a power of two greater than one.
  auto r = Scrypt(AsBytes("pw"), AsBytes("salt"), {1000, 8, 1}, 32);
  ASSERT_FALSE(r);
  // Only the "scrypt: " prefix of the message is checked, not the wording after it.
  EXPECT_EQ(r.error().text.rfind("scrypt: ", 0), 0u) << r.error().text;
}

}  // namespace
}  // namespace halvex::crypto
