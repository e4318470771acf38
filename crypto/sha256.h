#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "crypto/bytes.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace halvex::crypto {

using Digest = std::array<std::uint8_t, 32>;

Result<Digest> Sha256(ByteView data);
inline Result<Digest> Sha256(std::string_view data) {
  return Sha256(AsBytes(data));
}

// Incremental SHA-256 for data that arrives in pieces (downloads). A failure at any step is kept and
// reported by Final.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(ByteView data);
  void Update(std::string_view data) { Update(AsBytes(data)); }
  // The digest of everything added; the hasher is finished afterwards (further calls fail).
  Result<Digest> Final();

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  bool failed_ = false;
  Error err_;
};

}  // namespace halvex::crypto
