// Framing and dispatch of the debugging protocol.
#include "desktop/src/shell/chromium/cdp.hpp"

#include <unistd.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"

namespace chromium {

Cdp::Cdp(int toBrowser, int fromBrowser, Event onEvent)
    : to_(toBrowser), from_(fromBrowser), onEvent_(std::move(onEvent)) {
  reader_ = std::thread([this] { read(); });
}

Cdp::~Cdp() {
  ::close(to_);
  if (reader_.joinable()) reader_.join();
  ::close(from_);
}

void Cdp::Wait() {
  if (reader_.joinable()) reader_.join();
}

void Cdp::Send(const std::string& method, json::Value params, const std::string& session, Reply reply) {
  int64_t id = next_.fetch_add(1);
  json::Object o{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) o.Append("sessionId", session);
  std::string text = json::Encode(json::Value(std::move(o)));
  text.push_back('\0');
  std::lock_guard lock(mu_);
  if (reply) replies_[id] = std::move(reply);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(to_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Cdp::read() {
  std::string buffered;
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(from_, chunk, sizeof(chunk));
    if (n <= 0) return;
    buffered.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = buffered.find('\0')) != std::string::npos;) {
      auto message = json::Parse(std::string_view(buffered).substr(0, end));
      buffered.erase(0, end + 1);
      if (!message || !message->IsObject()) continue;
      if (const json::Value* id = message->Find("id"); id != nullptr && id->IsNumber()) {
        Reply reply;
        {
          std::lock_guard lock(mu_);
          auto it = replies_.find(id->AsNumber()->Int64().value_or(0));
          if (it == replies_.end()) continue;
          reply = std::move(it->second);
          replies_.erase(it);
        }
        const json::Value* result = message->Find("result");
        reply(result != nullptr ? *result : json::Value(), message->Find("error"));
        continue;
      }
      const json::Value* method = message->Find("method");
      const json::Value* params = message->Find("params");
      const json::Value* session = message->Find("sessionId");
      if (method == nullptr || !method->IsString()) continue;
      onEvent_(*method->AsString(), params != nullptr ? *params : json::Value(),
               session != nullptr && session->IsString() ? *session->AsString() : "");
    }
  }
}

}  // namespace chromium
