/*
 * Builds the JSON messages the broker sends an agent, and parses and renders what the agent sends
 * back. The welcome and req messages are put together as text with AppendString and AppendInt and
 * end in a newline. The hello is checked strictly: any wrong type fails the whole message. Later
 * messages are read leniently into an Incoming whose kind the broker switches on. ChunkText,
 * UsageText and DescribeHello turn these parsed pieces into lines for a person to read.
 */
#include "tools/devbroker/messages.h"

#include <cstdio>

#include "base/format.h"
#include "json/json.h"

namespace halvex::devbroker {
namespace {

using json::AppendInt;
using json::AppendString;

// Invalid JSON and non-object values such as arrays or strings both become errors, so callers only
// ever see objects.
Result<json::Value> parseObject(std::string_view msg) {
  std::string err;
  auto v = json::Parse(msg, &err);
  if (!v) return Error("invalid JSON: " + err);
  if (v->type != json::Type::object) return Error("not a JSON object");
  return std::move(*v);
}

// Writes "key":"value" with both sides escaped; the caller adds the separating commas.
void member(std::string& out, std::string_view key, std::string_view value) {
  AppendString(out, key);
  out += ':';
  AppendString(out, value);
}

// Values of one second or more are shown in seconds with two decimals, and smaller ones in
// milliseconds with one: 4200000000 gives "4.20 s" and 1500000 gives "1.5 ms". Negative values are
// handled the same way.
std::string duration(std::int64_t ns) {
  char buf[48];
  if (ns >= 1'000'000'000 || ns <= -1'000'000'000) {
    std::snprintf(buf, sizeof buf, "%.2f s", static_cast<double>(ns) / 1e9);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(ns) / 1e6);
  }
  return buf;
}

}  // namespace

Result<HelloInfo> ParseHello(std::string_view msg) {
  auto v = parseObject(msg);
  if (!v) return v.error();
  HelloInfo h;
  std::string t;
  json::Fields f(*v);
  // Failures from these reads are checked together by f.ok() below, so t is compared only after
  // every field has been read.
  f.Str("t", t).Int("protocol", h.protocol).Str("agent_id", h.agentId).Str("agent_version", h.version);
  std::string token;
  // The token is read only so its length can be reported; its text is never stored in HelloInfo.
  f.Str("token", token);
  if (!f.ok()) return Error("hello: " + f.error());
  if (t != "hello") return Error("expected a hello, got t=" + Quote(t));
  h.tokenLength = token.size();
  // Capabilities are optional; without them gpu, vramMb and maxConcurrency keep their defaults and
  // models stays null.
  if (const json::Value* caps = f.Get("capabilities")) {
    if (caps->type != json::Type::object) return Error("hello: capabilities is not an object");
    json::Fields c(*caps);
    c.Str("gpu", h.gpu).Int("vram_mb", h.vramMb).Int("max_concurrency", h.maxConcurrency);
    if (!c.ok()) return Error("hello: " + c.error());
    if (const json::Value* models = c.Get("models")) {
      if (models->type != json::Type::array) return Error("hello: models is not an array");
      // The list is created before the loop, so an empty array gives an empty list rather than the
      // null that means the models could not be listed.
      h.models.emplace();
      for (const auto& m : models->items) {
        // One entry that is not a string rejects the whole hello.
        if (m.type != json::Type::string) return Error("hello: a model name is not a string");
        h.models->push_back(m.str);
      }
    }
  }
  return h;
}

std::string DescribeHello(const HelloInfo& h) {
  std::string models = "null (the agent could not list them)";
  if (h.models) {
    models = "[";
    // Joins the names with ", ", so {"a","b"} is shown as "[a, b]".
    for (std::size_t i = 0; i < h.models->size(); ++i) models += (i ? ", " : "") + (*h.models)[i];
    models += "]";
  }
  std::string out = "agent connected: id=" + h.agentId + " version=" + h.version + " gpu=" + Quote(h.gpu) +
                    " models=" + models;
  out += " (protocol " + std::to_string(h.protocol) + ", vram_mb " + std::to_string(h.vramMb) +
         ", max_concurrency " + std::to_string(h.maxConcurrency) + ", token of " +
         std::to_string(h.tokenLength) + " characters)";
  return out;
}

std::string WelcomeMessage(const WelcomeSettings& w) {
  std::string out = "{";
  member(out, "t", "welcome");
  out += ',';
  member(out, "session", w.session);
  out += R"(,"heartbeat_ms":)";
  AppendInt(out, w.heartbeatMs);
  out += R"(,"max_concurrency":)";
  AppendInt(out, w.maxConcurrency);
  out += R"(,"req_timeout_ms":)";
  AppendInt(out, w.reqTimeoutMs);
  out += "}\n";
  return out;
}

// The model is always written, even when it is empty; only embeddings leaves out "stream", while
// chat and every other op ask for a streamed answer.
std::string Payload(std::string_view op, std::string_view model, std::string_view prompt) {
  std::string out = "{";
  member(out, "model", model);
  out += ',';
  if (op == "chat") {
    out += R"("messages":[{"role":"user","content":)";
    AppendString(out, prompt);
    out += R"(}],"stream":true})";
  } else if (op == "embeddings") {
    member(out, "prompt", prompt);
    out += '}';
  } else {
    member(out, "prompt", prompt);
    out += R"(,"stream":true})";
  }
  return out;
}

// The payload is inserted as is, so it must already be valid JSON, such as the output of Payload.
std::string ReqMessage(std::string_view id, std::string_view op, std::string_view payload) {
  std::string out = "{";
  member(out, "t", "req");
  out += ',';
  member(out, "id", id);
  out += ',';
  member(out, "op", op);
  out += R"(,"stream":true,"payload":)";
  out += payload;
  out += "}\n";
  return out;
}

std::string CancelMessage(std::string_view id) {
  return proto::Encode(proto::Envelope{"cancel", std::string(id)});
}

std::string PongMessage() {
  return proto::Encode(proto::Envelope{"pong", ""});
}

Incoming ParseIncoming(std::string_view msg) {
  Incoming in;
  auto v = parseObject(msg);
  // When the text is not an object, kind stays invalid and error says why.
  if (!v) {
    in.error = v.error().text;
    return in;
  }
  json::Fields f(*v, json::Fields::Mode::lenient);
  f.Str("t", in.t).Str("id", in.id);
  if (in.t == "chunk") {
    in.kind = Incoming::Kind::chunk;
    // The delta is kept as raw JSON text, and ChunkText decodes it later.
    f.Raw("delta", in.delta);
  } else if (in.t == "end") {
    in.kind = Incoming::Kind::end;
    // Usage is read only when it is an object; otherwise in.usage keeps its defaults.
    if (const json::Value* u = f.Get("usage"); u && u->type == json::Type::object) {
      json::Fields(*u, json::Fields::Mode::lenient)
          .Int("prompt_tokens", in.usage.PromptTokens)
          .Int("eval_tokens", in.usage.EvalTokens)
          .Int("total_duration_ns", in.usage.TotalDurationNs)
          .Int("eval_duration_ns", in.usage.EvalDurationNs);
    }
  } else if (in.t == "err") {
    in.kind = Incoming::Kind::err;
    f.Str("code", in.code).Str("message", in.message);
  } else if (in.t == "ping") {
    in.kind = Incoming::Kind::ping;
  } else if (in.t == "pong") {
    in.kind = Incoming::Kind::pong;
  } else {
    // Any unrecognised t becomes other rather than invalid, so only text that is not an object
    // counts as invalid.
    in.kind = Incoming::Kind::other;
  }
  return in;
}

std::string ChunkText(std::string_view delta) {
  auto v = json::Parse(delta);
  // Content and response fragments are returned without a newline, so consecutive fragments join
  // into one answer; the fallback raw line and the embedding and error lines each end with a
  // newline.
  if (!v || v->type != json::Type::object) return std::string(delta) + "\n";
  if (const json::Value* m = v->Find("message"); m && m->type == json::Type::object) {
    if (const json::Value* c = m->Find("content"); c && c->type == json::Type::string) return c->str;
  }
  if (const json::Value* r = v->Find("response"); r && r->type == json::Type::string) return r->str;
  if (const json::Value* e = v->Find("embedding"); e && e->type == json::Type::array) {
    std::string out = "embedding of " + std::to_string(e->items.size()) + " values [";
    // At most the first four values are shown, as their raw text; a 768-value vector is shown as
    // "embedding of 768 values [v0, v1, v2, v3, ...]".
    for (std::size_t i = 0; i < e->items.size() && i < 4; ++i)
      out += (i ? ", " : "") + std::string(e->items[i].raw);
    out += e->items.size() > 4 ? ", ...]" : "]";
    if (const json::Value* note = v->Find("note"); note && note->type == json::Type::string) {
      out += " (" + note->str + ")";
    }
    return out + "\n";
  }
  if (const json::Value* err = v->Find("error"); err && err->type == json::Type::string) {
    return "[model server error: " + err->str + "]\n";
  }
  return std::string(delta) + "\n";
}

std::string UsageText(const proto::Usage& u) {
  std::string out =
      "prompt_tokens=" + std::to_string(u.PromptTokens) + " eval_tokens=" + std::to_string(u.EvalTokens) +
      " total_duration=" + duration(u.TotalDurationNs) + " eval_duration=" + duration(u.EvalDurationNs);
  // The rate is shown only when both values are positive, which avoids dividing by zero: 300
  // tokens over 4000000000 ns gives " (75.0 tokens/s)".
  if (u.EvalDurationNs > 0 && u.EvalTokens > 0) {
    char rate[48];
    std::snprintf(rate, sizeof rate, " (%.1f tokens/s)",
                  static_cast<double>(u.EvalTokens) * 1e9 / static_cast<double>(u.EvalDurationNs));
    out += rate;
  }
  return out;
}

}  // namespace halvex::devbroker
