/*
 * Encodes outgoing protocol frames as single-line JSON objects, each ending in a newline and
 * appended to a caller's string, and decodes incoming messages into structs. Encoders write keys
 * in a fixed order through key and the json append helpers. Decoders parse once, accept only an
 * object or null, then read fields through a json::Fields chain whose failure is checked once at
 * the end.
 */
#include "proto/frames.h"

#include "json/json.h"

namespace halvex::proto {
namespace {

using json::AppendInt;
using json::AppendString;

// The key is written without escaping, so it must be a literal that needs none.
void key(std::string& out, std::string_view k) {
  out += '"';
  out += k;
  out += "\":";
}

// The message as an object (or null); the decoding error text otherwise.
Result<json::Value> parseMessage(std::string_view msg) {
  std::string err;
  auto v = json::Parse(msg, &err);
  if (!v) return Error("invalid JSON: " + err);
  // A JSON array or scalar, such as "[1]", is refused; null passes and decodes as a struct with
  // every field at its default.
  if (v->type != json::Type::object && v->type != json::Type::null)
    return Error("json: cannot unmarshal non-object message");
  return std::move(*v);
}

}  // namespace

// Maps a request op to the local API path; an unknown op gives nullopt.
std::optional<std::string_view> OpPath(std::string_view op) {
  if (op == "chat") return "/api/chat";
  if (op == "generate") return "/api/generate";
  if (op == "embeddings") return "/api/embeddings";
  return std::nullopt;
}

void Append(std::string& out, const Envelope& m) {
  out += '{';
  key(out, "t");
  AppendString(out, m.T);
  // The id is left out when empty: an Envelope with T "ping" and no ID gives {"t":"ping"} and a
  // newline.
  if (!m.ID.empty()) {
    out += ',';
    key(out, "id");
    AppendString(out, m.ID);
  }
  out += "}\n";
}

void Append(std::string& out, const Hello& m) {
  out += '{';
  key(out, "t");
  AppendString(out, m.T);
  out += ',';
  key(out, "protocol");
  AppendInt(out, m.Protocol);
  out += ',';
  key(out, "token");
  AppendString(out, m.Token);
  out += ',';
  key(out, "agent_id");
  AppendString(out, m.AgentID);
  out += ',';
  key(out, "agent_version");
  AppendString(out, m.AgentVersion);
  out += ',';
  key(out, "capabilities");
  out += '{';
  key(out, "models");
  // An absent model list is written as null, which is distinct from an empty list, written [].
  if (!m.Capabilities.Models) {
    out += "null";
  } else {
    out += '[';
    bool first = true;
    for (const auto& name : *m.Capabilities.Models) {
      if (!first) out += ',';
      first = false;
      AppendString(out, name);
    }
    out += ']';
  }
  out += ',';
  key(out, "gpu");
  AppendString(out, m.Capabilities.GPU);
  out += ',';
  key(out, "vram_mb");
  AppendInt(out, m.Capabilities.VRAMMb);
  out += ',';
  key(out, "max_concurrency");
  AppendInt(out, m.Capabilities.MaxConcurrency);
  out += "}}\n";
}

void Append(std::string& out, const End& m) {
  out += '{';
  key(out, "t");
  AppendString(out, m.T);
  out += ',';
  key(out, "id");
  AppendString(out, m.ID);
  out += ',';
  key(out, "usage");
  out += '{';
  key(out, "prompt_tokens");
  AppendInt(out, m.Usage.PromptTokens);
  out += ',';
  key(out, "eval_tokens");
  AppendInt(out, m.Usage.EvalTokens);
  out += ',';
  key(out, "total_duration_ns");
  AppendInt(out, m.Usage.TotalDurationNs);
  out += ',';
  key(out, "eval_duration_ns");
  AppendInt(out, m.Usage.EvalDurationNs);
  out += "}}\n";
}

void Append(std::string& out, const Err& m) {
  out += '{';
  key(out, "t");
  AppendString(out, m.T);
  out += ',';
  key(out, "id");
  AppendString(out, m.ID);
  out += ',';
  key(out, "code");
  AppendString(out, m.Code);
  out += ',';
  key(out, "message");
  AppendString(out, m.Message);
  out += "}\n";
}

bool Append(std::string& out, const Chunk& m) {
  // The mark lets a delta that cannot be written compactly roll out back to its previous length,
  // so a false return leaves nothing partial behind.
  const std::size_t mark = out.size();
  out += '{';
  key(out, "t");
  AppendString(out, m.T);
  out += ',';
  key(out, "id");
  AppendString(out, m.ID);
  out += ',';
  key(out, "delta");
  if (!json::AppendCompact(out, m.Delta)) {
    out.resize(mark);
    return false;
  }
  out += "}\n";
  return true;
}

Result<Envelope> DecodeEnvelope(std::string_view msg) {
  auto v = parseMessage(msg);
  if (!v) return v.error();
  Envelope e;
  json::Fields f(*v);
  f.Str("t", e.T).Str("id", e.ID);
  // The chain is checked only once, after all the fields, so the first error that was recorded is
  // the one returned.
  if (!f.ok()) return Error(f.error());
  return e;
}

Result<Welcome> DecodeWelcome(std::string_view msg) {
  auto v = parseMessage(msg);
  if (!v) return v.error();
  Welcome w;
  json::Fields f(*v);
  f.Str("t", w.T)
      .Str("session", w.Session)
      .Int("heartbeat_ms", w.HeartbeatMs)
      .Int("max_concurrency", w.MaxConcurrency)
      .Int("req_timeout_ms", w.ReqTimeoutMs);
  if (!f.ok()) return Error(f.error());
  return w;
}

Result<Req> DecodeReq(std::string_view msg) {
  auto v = parseMessage(msg);
  if (!v) return v.error();
  Req r;
  json::Fields f(*v);
  f.Str("t", r.T).Str("id", r.ID).Str("op", r.Op).Bool("stream", r.Stream).Raw("payload", r.Payload);
  if (!f.ok()) return Error(f.error());
  return r;
}

}  // namespace halvex::proto
