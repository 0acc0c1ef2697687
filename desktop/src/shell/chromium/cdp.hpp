// The browser's debugging protocol over the pipe it is started with: NUL-terminated JSON messages, commands answered
// by id, events by method, and flat sessions for the page.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/json/value.hpp"

namespace chromium {

class Cdp {
 public:
  using Event = std::function<void(const std::string& method, const json::Value& params, const std::string& session)>;
  using Reply = std::function<void(const json::Value& result, const json::Value* error)>;

  // Takes the write end towards the browser and the read end from it; `onEvent` runs on the reader thread.
  Cdp(int toBrowser, int fromBrowser, Event onEvent);
  ~Cdp();

  // Sends a command; `reply`, when given, runs on the reader thread with its answer.
  void Send(const std::string& method, json::Value params, const std::string& session = "", Reply reply = {});
  // Waits for the reader to see the end of the pipe.
  void Wait();

 private:
  void read();

  int to_, from_;
  Event onEvent_;
  std::mutex mu_;  // guards replies_ and the writes
  std::map<int64_t, Reply> replies_;
  std::atomic<int64_t> next_{1};
  std::thread reader_;
};

}  // namespace chromium
