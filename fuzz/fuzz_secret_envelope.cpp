// The secret file's text: decoding, the trip back through the encoder, and opening the envelope under a
// fixed machine id with a cheap key derivation so that base64 and AES-GCM see every decoded envelope.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/secretstore.h"
#include "crypto/bytes.h"
#include "fuzz/check.h"
#include "json/json.h"

using namespace halvex;
using fuzz::Require;

namespace {

// The seeds in the corpus were sealed with these options, so mutations of them reach a real open.
const agent::FileStoreOptions& options() {
  static const agent::FileStoreOptions opts{
      [] { return std::string("fuzz-machine-id"); },
      crypto::ScryptParams{2, 1, 1},
      [](std::size_t n) { return Result<crypto::Bytes>(crypto::Bytes(n, 0x5a)); },
  };
  return opts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = agent::decodeEnvelope(text);
  if (!env) return 0;
  const auto v = json::Parse(text);
  Require(v && (v->type == json::Type::object || v->type == json::Type::null),
          "envelope decoded from something that is not an object or null");

  const std::string encoded = agent::encodeEnvelope(*env);
  Require(fuzz::ValidUtf8(encoded) && json::Valid(encoded), "encoded envelope is not UTF-8 JSON");
  auto back = agent::decodeEnvelope(encoded);
  Require(back && back->V == env->V && back->Salt == env->Salt && back->Nonce == env->Nonce &&
              back->CT == env->CT,
          "envelope does not survive a round trip");

  auto token = agent::decryptEnvelope(*env, options());
  if (!token) return 0;
  // Whatever opened must seal again and open to the same token.
  auto sealed = agent::encryptEnvelope(*token, options());
  Require(sealed.ok(), "sealing an opened token failed");
  auto reopened = agent::decryptEnvelope(*sealed, options());
  Require(reopened && *reopened == *token, "a sealed token does not open again");
  return 0;
}
