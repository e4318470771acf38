#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

// The tunnel messages between agent and broker and the op table. Plain data; the agent decides when
// each is sent.
namespace halvex::proto {

inline constexpr std::int64_t kProtocol = 1;

struct Envelope {
  std::string T;
  std::string ID;  // left out of the encoding when empty
};

struct Capabilities {
  std::optional<std::vector<std::string>> Models;  // null when listing the models failed
  std::string GPU;
  std::int64_t VRAMMb = 0;
  std::int64_t MaxConcurrency = 0;
};

struct Hello {
  std::string T = "hello";
  std::int64_t Protocol = kProtocol;
  std::string Token;
  std::string AgentID;
  std::string AgentVersion;
  proto::Capabilities Capabilities;
};

struct Welcome {
  std::string T;
  std::string Session;
  std::int64_t HeartbeatMs = 0;
  std::int64_t MaxConcurrency = 0;
  std::int64_t ReqTimeoutMs = 0;
};

struct Req {
  std::string T;
  std::string ID;
  std::string Op;
  bool Stream = false;
  std::string Payload;  // raw JSON text exactly as received; empty when absent
};

struct Chunk {
  std::string T = "chunk";
  std::string ID;
  std::string Delta;  // raw JSON, compacted when written
};

struct Usage {
  std::int64_t PromptTokens = 0;
  std::int64_t EvalTokens = 0;
  std::int64_t TotalDurationNs = 0;
  std::int64_t EvalDurationNs = 0;
  bool operator==(const Usage&) const = default;
};

struct End {
  std::string T = "end";
  std::string ID;
  proto::Usage Usage;
};

struct Err {
  std::string T = "err";
  std::string ID;  // written also when empty
  std::string Code;
  std::string Message;
};

// Error codes of Err.
inline constexpr std::string_view kOverloaded = "overloaded";
inline constexpr std::string_view kOpDenied = "op_denied";
inline constexpr std::string_view kModelUnavailable = "model_unavailable";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kOllamaError = "ollama_error";

// OpPaths: the Ollama path of an op; exact, case-sensitive lookup.
std::optional<std::string_view> OpPath(std::string_view op);

// Outgoing framing: one compact JSON object followed by a line feed, appended to `out`.
void Append(std::string& out, const Envelope& m);
void Append(std::string& out, const Hello& m);
void Append(std::string& out, const End& m);
void Append(std::string& out, const Err& m);
// Fails, leaving `out` unchanged, when the delta is not exactly one valid JSON value.
[[nodiscard]] bool Append(std::string& out, const Chunk& m);

template <class M>
std::string Encode(const M& m) {
  std::string out;
  if constexpr (std::is_same_v<M, Chunk>) {
    if (!Append(out, m)) return {};
  } else {
    Append(out, m);
  }
  return out;
}

// Incoming framing: the whole message is one JSON object (or null), white space around it allowed.
Result<Envelope> DecodeEnvelope(std::string_view msg);
Result<Welcome> DecodeWelcome(std::string_view msg);
Result<Req> DecodeReq(std::string_view msg);

}  // namespace halvex::proto
