// The per-chunk cost of building what the broker receives: compacting and escaping a response line, and
// framing it (and the closing end) as tunnel messages.
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.h"
#include "proto/frames.h"

namespace {

// A chat line as Ollama writes it: already compact, ASCII, nothing to escape.
const std::string kPlain =
    R"({"model":"llama3.1:8b","created_at":"2024-05-01T10:00:00.123456789Z","message":{"role":"assistant",)"
    R"("content":" the model answers with tokens of text"},"done":false})";
// The same with white space between tokens, markup that must be escaped and non-ASCII text.
const std::string kSpaced =
    R"({ "model": "llama3.1:8b", "created_at": "2024-05-01T10:00:00.123456789Z", "message": { "role": )"
    R"("assistant", "content": "<b>caf\u00e9</b> & crème brûlée \u2028 ok" }, "done": false })";
const std::string kDone =
    R"({"model":"llama3.1:8b","created_at":"2024-05-01T10:00:01.987654321Z","message":{"role":"assistant",)"
    R"("content":""},"done_reason":"stop","done":true,"total_duration":4883583458,"load_duration":1334875,)"
    R"("prompt_eval_count":26,"prompt_eval_duration":342546000,"eval_count":282,"eval_duration":4535599000})";

const std::string& lineFor(std::int64_t which) {
  return which == 0 ? kPlain : which == 1 ? kSpaced : kDone;
}

void compact(benchmark::State& state) {
  const std::string& line = lineFor(state.range(0));
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(halvex::json::AppendCompact(out, line));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(compact)->ArgName("plain_spaced_done")->Arg(0)->Arg(1)->Arg(2);

void escapeString(benchmark::State& state) {
  const std::string text = state.range(0) ? "<b>café</b> & crème brûlée \xE2\x80\xA8 ok, \xFF bad byte"
                                          : "the model answers with tokens of text, plainly";
  std::string out;
  for (auto _ : state) {
    out.clear();
    halvex::json::AppendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(escapeString)->ArgName("escapes")->Arg(0)->Arg(1);

// One chunk message as the tunnel builds it: the line copied in, a fresh message buffer.
void chunkMessage(benchmark::State& state) {
  const std::string& line = lineFor(state.range(0));
  for (auto _ : state) {
    std::string msg;
    msg.reserve(line.size() + 48);
    halvex::proto::Chunk c{"chunk", "req-0123456789", line};
    benchmark::DoNotOptimize(halvex::proto::Append(msg, c));
    benchmark::DoNotOptimize(msg.data());
  }
}
BENCHMARK(chunkMessage)->ArgName("plain_spaced_done")->Arg(0)->Arg(1)->Arg(2);

void endMessage(benchmark::State& state) {
  const halvex::proto::End end{"end", "req-0123456789", {26, 282, 4883583458, 4535599000}};
  for (auto _ : state) {
    std::string msg = halvex::proto::Encode(end);
    benchmark::DoNotOptimize(msg.data());
  }
}
BENCHMARK(endMessage);

}  // namespace

BENCHMARK_MAIN();
