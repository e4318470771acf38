/*
 * Checks Ed25519Verify against fixed vectors and against keys and signatures from a fake signer. A
 * correct key, message and signature verify. A one-bit change in the signature, an extra message
 * byte, a key or signature one byte short or long, or an empty key and signature must all fail.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "fakes/release_signer.h"

namespace halvex::crypto {
namespace {

// Decodes hex test input and records a failed decode as a test failure. It then returns an empty
// buffer, so the caller goes on to a failing verify instead of using an empty result.
Bytes fromHex(std::string_view h) {
  auto r = HexDecode(h);
  EXPECT_TRUE(r) << h;
  return r ? *r : Bytes{};
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(Ed25519Verify, RfcVectors) {
  struct Case {
    std::string_view pub, msg, sig;
  };
  const Case kCases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pub);
    const Bytes pub = fromHex(c.pub), msg = fromHex(c.msg), sig = fromHex(c.sig);
    EXPECT_TRUE(Ed25519Verify(pub, msg, sig));

    // Byte 10 lies within the signature, and flipping its lowest bit must be enough to break
    // verification.
    Bytes flipped = sig;
    flipped[10] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(pub, msg, flipped));
    // Appending one zero byte also applies to the empty message of the first vector, so the
    // signature must bind the exact message length.
    Bytes longer = msg;
    longer.push_back(0);
    EXPECT_FALSE(Ed25519Verify(pub, longer, sig));
  }
}

TEST(Ed25519Verify, WrongLengthsVerifyNothing) {
  fakes::ReleaseSigner signer;
  const Bytes pub = signer.Public();
  const Bytes sig = signer.Sign("payload");
  ASSERT_TRUE(Ed25519Verify(pub, AsBytes("payload"), sig));

  Bytes shortSig(sig.begin(), sig.end() - 1);
  Bytes longSig = sig;
  longSig.push_back(0);
  EXPECT_FALSE(Ed25519Verify(pub, AsBytes("payload"), shortSig));
  EXPECT_FALSE(Ed25519Verify(pub, AsBytes("payload"), longSig));
  // Key lengths are checked as well as signature lengths: a 31-byte view of the key and a 33-byte
  // key both fail.
  EXPECT_FALSE(Ed25519Verify(ByteView(pub).first(31), AsBytes("payload"), sig));
  Bytes longPub = pub;
  longPub.push_back(0);
  EXPECT_FALSE(Ed25519Verify(longPub, AsBytes("payload"), sig));
  EXPECT_FALSE(Ed25519Verify({}, AsBytes("payload"), {}));
}

}  // namespace
}  // namespace halvex::crypto
