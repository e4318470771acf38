#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/ollama.h"

namespace halvex::agent {
namespace {

// Readers on other threads see either the old set or the new one, never a mix or a freed one.
TEST(ModelSetSwap, ReadersSeeWholeSets) {
  boost::asio::io_context ioc;
  ollamaClient client(ioc.get_executor());
  client.setModels(toSet({"g0-a", "g0-b"}));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto set = client.models();
        if (set->size() != 2) {
          ++bad;
          continue;
        }
        const std::string first = *set->begin();
        const std::string gen = first.substr(0, first.find('-'));
        for (const auto& name : *set) {
          if (name.substr(0, name.find('-')) != gen) ++bad;
        }
      }
    });
  }
  for (int g = 1; g < 20000; ++g) {
    const std::string gen = "g" + std::to_string(g);
    client.setModels(toSet({gen + "-a", gen + "-b"}));
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace halvex::agent
