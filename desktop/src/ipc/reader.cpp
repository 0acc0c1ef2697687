// Reading the service's lines and writing ours.
#include "desktop/src/ipc/reader.hpp"

#include <cstring>
#include <vector>

#include "base/json/parse.hpp"
#include "desktop/src/ipc/status.hpp"
#include "desktop/src/shell/complain.hpp"

namespace svclink {

namespace {

// Bytes taken from the stream at a time, not a limit on a line: ReaderTask gathers longer lines
// over several reads.
constexpr size_t kReadBuffer = 64 * 1024;

// Both code and message must be strings, or handleReply falls back to Garbled(). A missing title
// or action stays an empty string.
std::optional<ErrorInfo> readError(const json::Value& v) {
  const json::Object* o = v.AsObject();
  if (o == nullptr) return std::nullopt;
  auto text = [&](std::string_view name) -> const std::string* {
    const json::Value* m = o->FindExact(name);
    return m != nullptr ? m->AsString() : nullptr;
  };
  const std::string *code = text("code"), *message = text("message");
  if (code == nullptr || message == nullptr) return std::nullopt;
  ErrorInfo e{*code, *message, "", ""};
  if (const std::string* t = text("title")) e.title = *t;
  if (const std::string* a = text("action")) e.action = *a;
  return e;
}

void oddFrame(size_t bytes) { shell::Complain("непонятный кадр от службы (" + std::to_string(bytes) + " байт)"); }

void handleEvent(AppCore& core, const std::string& name, const json::Object& o) {
  const json::Value* d = o.FindExact("data");
  json::Value data = d != nullptr ? *d : json::Value();
  // The status is stored before the event goes out, so a page that reacts to the event finds it in
  // place. core.mu is not held here, because ApplyStatus locks it itself.
  if (name == "status") ApplyStatus(core, data);
  if (name == "update") {
    std::lock_guard lock(core.mu);
    core.link.installing = UpdateInstalling(data);
  }
  if (core.effects.emit) core.effects.emit("svc-event", json::Object{{"event", name}, {"data", std::move(data)}});
}

void handleReply(AppCore& core, int64_t id, const json::Object& o) {
  Outcome outcome;
  // An explicit null error counts as success, so {"id":7,"error":null} gives an empty object as
  // the result.
  if (const json::Value* e = o.FindExact("error"); e != nullptr && !e->IsNull()) {
    auto info = readError(*e);
    outcome = Outcome::Fail(info ? *info : Garbled());
  } else {
    const json::Value* r = o.FindExact("result");
    outcome = Outcome::Ok(r != nullptr ? *r : json::Value(json::Object{}));
  }
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(core.mu);
    // Ids are never negative: such a reply answers nothing that waits, like a late one.
    auto it = id >= 0 ? core.link.pending.find(static_cast<uint64_t>(id)) : core.link.pending.end();
    // SvcRequest removes its entry when it gives up, so a reply that comes later is dropped here
    // without a complaint.
    if (it == core.link.pending.end()) return;
    pending = std::move(it->second);
    core.link.pending.erase(it);
  }
  // Statuses and update states are applied here, on the reader, so that replies and events take effect in the order
  // they came.
  if (pending->method == "status" && outcome.ok()) ApplyStatus(core, *outcome.result);
  if (pending->method == "update.status" && outcome.ok()) {
    std::lock_guard lock(core.mu);
    core.link.installing = UpdateInstalling(*outcome.result);
  }
  // This comes last because the push wakes the waiting SvcRequest and moves the outcome away: the
  // caller then sees a state that already includes this reply. The shared pointer keeps the slot
  // alive even if the waiter has gone.
  pending->slot.TryPush(std::move(outcome));
}

// Any integer of the signed 64-bit range is a reply's id.
std::optional<int64_t> replyId(const json::Object& o) {
  const json::Value* id = o.FindExact("id");
  const json::Number* n = id != nullptr ? id->AsNumber() : nullptr;
  if (n == nullptr || !n->IsInteger()) return std::nullopt;
  auto v = n->Int64();
  if (!v) return std::nullopt;
  return *v;
}

// A string event wins over an id in the same line; an event of another type falls through to the
// id test. A line that is neither is reported by its size alone, and the reader goes on with the
// next.
void handleLine(AppCore& core, std::string_view line) {
  auto parsed = json::Parse(line);
  const json::Object* o = parsed ? parsed->AsObject() : nullptr;
  if (o == nullptr) return oddFrame(line.size());
  if (const json::Value* ev = o->FindExact("event"); ev != nullptr && ev->IsString()) {
    return handleEvent(core, *ev->AsString(), *o);
  }
  if (auto id = replyId(*o)) return handleReply(core, *id, *o);
  oddFrame(line.size());
}

}  // namespace

bool UpdateInstalling(const json::Value& data) {
  const json::Value* state = data.Find("state");
  return data.IsObject() && state != nullptr && state->IsString() && *state->AsString() == "installing";
}

void WriterTask(const base::Context& ctx, base::Stream& stream, const base::Queue<std::string>& queue) {
  while (auto line = queue.Pop(ctx)) {
    line->push_back('\n');
    if (!stream.Write(ctx, *line)) break;
  }
  queue.Close();
}

void ReaderTask(const base::Context& ctx, AppCore& core, base::Stream& stream) {
  std::vector<char> buffer(kReadBuffer);
  // The bytes from begin to end are the unread part of the buffer and outlast a line, so several
  // lines from one read are handled before the next read. With "ab\ncdefg\n", 9 bytes, the first
  // line leaves begin at 3 and the second at 9, which equals end and calls for a read.
  size_t begin = 0, end = 0;
  std::string line;
  line.reserve(4096);
  while (true) {
    // Up to and including the next line feed, at most the limit and the line feed.
    bool complete = false;
    while (!complete) {
      if (begin == end) {
        auto n = stream.Read(ctx, buffer);
        if (!n && !n.error().Is(base::errc::kEof)) return;  // a failed read ends the connection quietly
        if (!n || *n == 0) {
          if (!line.empty()) {
            shell::Complain("кадр от службы без конца строки или больше " + std::to_string(kMaxLine) + " байт");
          }
          return;
        }
        begin = 0, end = *n;
      }
      const char* from = buffer.data() + begin;
      const char* feed = static_cast<const char*>(std::memchr(from, '\n', end - begin));
      size_t take = feed != nullptr ? static_cast<size_t>(feed - from) : end - begin;
      line.append(from, take);
      begin += take;
      if (feed != nullptr) {
        ++begin;
        complete = true;
      }
      // Tested after each piece, so the line outgrows the limit by at most one buffer. 4194304
      // bytes pass and 4194305 end the connection; a carriage return counts, as it is cut off only
      // below.
      if (line.size() > kMaxLine) {
        shell::Complain("кадр от службы без конца строки или больше " + std::to_string(kMaxLine) + " байт");
        return;
      }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) handleLine(core, line);
    line.clear();
  }
}

}  // namespace svclink
