// The auth service's answers, read the way the auth client reads them (the first JSON value of the body,
// then the lenient record decoding): a member of the wrong type only leaves its own field empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/enroll.h"
#include "fuzz/check.h"
#include "json/json.h"

using namespace halvex;
using fuzz::Require;

namespace {

const json::Value* member(const json::Value& v, std::string_view name) {
  return v.type == json::Type::object ? v.Find(name) : nullptr;
}

void expectStr(const json::Value& v, std::string_view name, const std::string& got) {
  const json::Value* m = member(v, name);
  Require(got == (m && m->type == json::Type::string ? m->str : ""), "lenient string field");
  Require(fuzz::ValidUtf8(got), "decoded field is not UTF-8");
}

void expectInt(const json::Value& v, std::string_view name, std::int64_t got) {
  const json::Value* m = member(v, name);
  const auto want = m ? json::ToInt(*m) : std::nullopt;
  Require(got == want.value_or(0), "lenient integer field");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto v = json::ParsePrefix(body);
  if (!v) return 0;

  agent::StartRecord start;
  start.Decode(*v);
  expectStr(*v, "device_code", start.DeviceCode);
  expectStr(*v, "user_code", start.UserCode);
  expectStr(*v, "verification_uri", start.VerificationURI);
  expectInt(*v, "interval", start.Interval);

  agent::PollRecord poll;
  poll.Decode(*v);
  expectStr(*v, "refresh_token", poll.RefreshToken);

  agent::TokenRecord token;
  token.Decode(*v);
  expectStr(*v, "access_token", token.AccessToken);
  expectStr(*v, "refresh_token", token.RefreshToken);
  expectInt(*v, "expires_in", token.ExpiresIn);
  return 0;
}
