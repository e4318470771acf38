#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proto/frames.h"

// The broker's side of the tunnel messages, and how the dev broker shows them to a person.
namespace halvex::devbroker {

// What an agent says about itself in its hello.
struct HelloInfo {
  std::int64_t protocol = 0;
  std::size_t tokenLength = 0;  // the token itself is never shown
  std::string agentId;
  std::string version;
  std::optional<std::vector<std::string>> models;  // null when the agent could not list them
  std::string gpu;
  std::int64_t vramMb = 0;
  std::int64_t maxConcurrency = 0;
};

[[nodiscard]] Result<HelloInfo> ParseHello(std::string_view msg);
// "agent connected: id=... version=... gpu=... models=[a, b]" and the rest of the capabilities.
std::string DescribeHello(const HelloInfo& h);

struct WelcomeSettings {
  std::string session;
  std::int64_t heartbeatMs = 0;
  std::int64_t maxConcurrency = 0;
  std::int64_t reqTimeoutMs = 0;
};
std::string WelcomeMessage(const WelcomeSettings& w);

// The Ollama request body for an op: a chat with one user message, a generate with the prompt, or an
// embeddings request; ops the agent does not know get a generate-shaped body, so they can be sent to
// see the agent refuse them.
std::string Payload(std::string_view op, std::string_view model, std::string_view prompt);
std::string ReqMessage(std::string_view id, std::string_view op, std::string_view payload);
std::string CancelMessage(std::string_view id);
std::string PongMessage();

// One message from the agent after its hello.
struct Incoming {
  enum class Kind { chunk, end, err, ping, pong, other, invalid };
  Kind kind = Kind::invalid;
  std::string t;
  std::string id;
  std::string delta;  // raw JSON line of a chunk
  proto::Usage usage;
  std::string code, message;
  std::string error;  // why it is invalid
};
Incoming ParseIncoming(std::string_view msg);

// The readable text of one streamed line: message.content (chat) or response (generate); an embedding
// or an error in the stream as a line of its own; the raw line when it is none of these.
std::string ChunkText(std::string_view delta);
// "prompt_tokens=26 eval_tokens=298 total_duration=4.93 s eval_duration=4.20 s (70.9 tokens/s)"
std::string UsageText(const proto::Usage& u);

}  // namespace halvex::devbroker
