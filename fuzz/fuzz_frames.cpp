// Every incoming tunnel message, and the outgoing frames built from what was decoded: each decoder either
// refuses or yields a record that survives the trip through the agent's own encoding, and a chunk with the
// input as its delta is either refused or one compact UTF-8 object with a single line feed at its end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "json/json.h"
#include "proto/frames.h"

using namespace halvex;
using fuzz::Require;

namespace {

// One frame as the broker receives it: a whole UTF-8 text message holding one object and a final LF.
json::Value checkFrame(std::string_view frame) {
  Require(!frame.empty() && frame.back() == '\n', "frame does not end with a line feed");
  Require(frame.find('\n') == frame.size() - 1, "frame holds more than one line feed");
  Require(fuzz::ValidUtf8(frame), "frame is not UTF-8");
  auto v = json::Parse(frame.substr(0, frame.size() - 1));
  Require(v && v->type == json::Type::object, "frame is not one JSON object");
  Require(v->raw.size() == frame.size() - 1, "frame has white space around its object");
  return std::move(*v);
}

const std::string& strOf(const json::Value& obj, std::string_view key) {
  const json::Value* m = obj.Find(key);
  Require(m && m->type == json::Type::string, "frame lacks a string member");
  return m->str;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  const auto parsed = json::Parse(msg);
  const bool shapeOk = parsed && (parsed->type == json::Type::object || parsed->type == json::Type::null);

  auto env = proto::DecodeEnvelope(msg);
  if (env) {
    Require(shapeOk, "envelope decoded from something that is not an object or null");
    const std::string frame = proto::Encode(*env);
    checkFrame(frame);
    auto back = proto::DecodeEnvelope(frame);
    Require(back && back->T == env->T && back->ID == env->ID, "envelope does not survive a round trip");
  }

  auto welcome = proto::DecodeWelcome(msg);
  if (welcome) {
    Require(shapeOk, "welcome decoded from something that is not an object or null");
    // Its numbers travel back as usage, the largest and smallest included.
    const proto::End end{
        "end", welcome->Session,
        proto::Usage{welcome->HeartbeatMs, welcome->MaxConcurrency, welcome->ReqTimeoutMs, 0}};
    const std::string frame = proto::Encode(end);
    const json::Value v = checkFrame(frame);
    Require(strOf(v, "id") == welcome->Session, "end id does not survive a round trip");
    const json::Value* usage = v.Find("usage");
    Require(usage && usage->type == json::Type::object, "end lacks usage");
    std::int64_t a = 0, b = 0, c = 0;
    json::Fields f(*usage);
    f.Int("prompt_tokens", a).Int("eval_tokens", b).Int("total_duration_ns", c);
    Require(f.ok() && a == welcome->HeartbeatMs && b == welcome->MaxConcurrency && c == welcome->ReqTimeoutMs,
            "usage does not survive a round trip");
  }

  auto req = proto::DecodeReq(msg);
  if (req) {
    Require(shapeOk, "req decoded from something that is not an object or null");
    if (!req->Payload.empty()) {
      Require(json::Valid(req->Payload), "payload is not one JSON value");
      Require(msg.find(req->Payload) != std::string_view::npos, "payload is not the received text");
    }
    (void)proto::OpPath(req->Op);
    // The answers to a request carry its id and texts back.
    const std::string frame = proto::Encode(proto::Err{"err", req->ID, req->Op, req->Payload});
    const json::Value v = checkFrame(frame);
    Require(strOf(v, "t") == "err" && strOf(v, "id") == req->ID && strOf(v, "code") == req->Op,
            "err does not survive a round trip");
    if (fuzz::ValidUtf8(req->Payload)) Require(strOf(v, "message") == req->Payload, "err message changed");

    proto::Hello hello;
    hello.Token = req->Op;
    hello.AgentID = req->ID;
    hello.Capabilities.Models = std::vector<std::string>{req->ID, req->Op};
    const json::Value h = checkFrame(proto::Encode(hello));
    Require(strOf(h, "token") == req->Op && strOf(h, "agent_id") == req->ID, "hello does not survive");
  }

  // Decoding succeeds only on valid JSON; the three decoders agree on the text's shape.
  if (!shapeOk) Require(!env && !welcome && !req, "a decoder accepted text that is not an object or null");

  // The outgoing side: the received text as the delta of a chunk.
  std::string out = "x";
  const bool sent = proto::Append(out, proto::Chunk{"chunk", env ? env->ID : "", std::string(msg)});
  Require(sent == json::Valid(msg), "chunk refused valid JSON or took invalid JSON");
  if (!sent) {
    Require(out == "x", "a refused chunk left bytes behind");
    return 0;
  }
  const json::Value v = checkFrame(std::string_view(out).substr(1));
  Require(strOf(v, "t") == "chunk", "chunk kind lost");
  const json::Value* delta = v.Find("delta");
  Require(delta != nullptr, "chunk lacks delta");
  std::string again;
  Require(json::AppendCompact(again, delta->raw) && again == delta->raw, "delta is not compact");
  return 0;
}
