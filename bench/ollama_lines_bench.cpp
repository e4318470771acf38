// The relay's own cost per line of an Ollama stream: splitting reads into lines, the blank check, the one
// copy handed on, and the usage decoding.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "agent/ollama.h"

namespace {

using halvex::agent::isBlankLine;
using halvex::agent::LineBuffer;
using halvex::agent::usageFromLine;

// A chat stream as Ollama sends it: lines of 100-300 bytes, the final one with done true.
std::string chatStream(int lines) {
  std::mt19937 rng(7);
  const char* words[] = {"the ", "model ", "answers ", "with ",    "tokens ",
                         "of ",  "text ",  "\\n",      "\xC3\xA9 "};
  std::string out;
  for (int i = 0; i < lines; ++i) {
    std::string content;
    // Now and then the text itself says "true", which sends the line through the full parse.
    if (rng() % 50 == 0) content = "true ";
    const std::size_t want = 10 + rng() % 170;
    while (content.size() < want) content += words[rng() % std::size(words)];
    out += R"({"model":"llama3.2:latest","created_at":"2024-05-01T10:00:00.123456789Z","message":{"role":)"
           R"("assistant","content":")" +
           content + R"("},"done":false})" + "\n";
  }
  out +=
      R"({"model":"llama3.2:latest","created_at":"2024-05-01T10:00:01.987654321Z","message":{"role":)"
      R"("assistant","content":""},"done_reason":"stop","done":true,"total_duration":4883583458,)"
      R"("load_duration":1334875,"prompt_eval_count":26,"prompt_eval_duration":342546000,"eval_count":282,)"
      R"("eval_duration":4535599000})"
      "\n";
  return out;
}

// Reads arrive as Ollama writes them (one line per chunk) or in larger pieces when the reader lags.
void relay(benchmark::State& state) {
  const int kLines = 1000;
  const std::string stream = chatStream(kLines);
  const std::size_t readSize = static_cast<std::size_t>(state.range(0));
  std::size_t sink = 0;
  for (auto _ : state) {
    LineBuffer buf;
    halvex::proto::Usage usage;
    std::size_t off = 0;
    auto handle = [&](std::string_view line) {
      if (isBlankLine(line)) return;
      std::string copy(line);  // the one copy the callback receives
      sink += copy.size();
      usageFromLine(line, usage);
    };
    while (off < stream.size()) {
      auto room = buf.Space();
      const std::size_t n = std::min({room.size(), readSize, stream.size() - off});
      std::memcpy(room.data(), stream.data() + off, n);
      buf.Commit(n);
      off += n;
      while (auto line = buf.Next()) handle(*line);
    }
    if (auto line = buf.Rest()) handle(*line);
    benchmark::DoNotOptimize(usage);
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations() * (kLines + 1));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(relay)->Arg(160)->Arg(16 * 1024);

void usageOfLine(benchmark::State& state) {
  const std::string stream = chatStream(1);
  const std::string line =
      state.range(0) ? stream.substr(stream.find('\n') + 1) : stream.substr(0, stream.find('\n'));
  for (auto _ : state) {
    halvex::proto::Usage u;
    benchmark::DoNotOptimize(usageFromLine(line, u));
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(usageOfLine)->ArgName("final")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
