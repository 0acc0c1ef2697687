// The page's messages: reading the two forms it sends, writing the two forms it hears, and the origin check.
#include "desktop/src/shell/page.hpp"

#include <atomic>
#include <memory>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"

namespace shell {

namespace {

// Null both for a missing member and for one that is not a string, so a caller refuses the two
// cases with a single check.
const std::string* textMember(const json::Object& o, std::string_view name) {
  const json::Value* v = o.FindExact(name);
  return v != nullptr ? v->AsString() : nullptr;
}

// Names are matched exactly, case included; any other text, "maximize" for one, is an error and
// not a default operation.
Result<WindowOp> windowOp(const json::Object& o) {
  const std::string* op = textMember(o, "op");
  if (op == nullptr) return base::Fail("окно: нет операции");
  if (*op == "minimize") return WindowOp::kMinimize;
  if (*op == "close") return WindowOp::kClose;
  if (*op == "drag") return WindowOp::kDrag;
  return base::Fail("окно: неизвестная операция");
}

// The id must be a whole number of at least 1, because it is the only thing that ties a reply to
// its call: 0, 1.5, "3" and a missing id are all refused.
Result<PageCall> call(const json::Object& o) {
  const json::Value* id = o.FindExact("id");
  const json::Number* number = id != nullptr ? id->AsNumber() : nullptr;
  // The inner "id" error only marks the failure; the next line replaces it with the message that
  // the caller sees.
  auto value = number != nullptr ? number->Int64() : base::Result<int64_t>(base::Fail("id"));
  if (!value || *value <= 0) return base::Fail("вызов без номера");
  const std::string* cmd = textMember(o, "cmd");
  if (cmd == nullptr) return base::Fail("вызов без команды");
  PageCall out{*value, *cmd, json::Object{}};
  // Absent and null args both leave the empty object set above, so a command always gets an object
  // to look its arguments up in; an array or a plain value is refused.
  if (const json::Value* args = o.FindExact("args"); args != nullptr && !args->IsNull()) {
    if (!args->IsObject()) return base::Fail("аргументы вызова не объект");
    out.args = *args;
  }
  return out;
}

}  // namespace

Result<PageMessage> ParsePageMessage(std::string_view text) {
  // The size is checked before parsing, so an oversized text costs no parse; a text of exactly
  // kMaxMessage bytes still passes.
  if (text.size() > kMaxMessage) return base::Fail("сообщение окна слишком большое");
  auto parsed = json::Parse(text);
  if (!parsed) return base::Wrap("сообщение окна", parsed.error());
  const json::Object* o = parsed->AsObject();
  if (o == nullptr) return base::Fail("сообщение окна не объект");
  const std::string* kind = textMember(*o, "kind");
  if (kind != nullptr && *kind == "call") {
    auto c = call(*o);
    if (!c) return base::Fail(c.error());
    return PageMessage(std::move(*c));
  }
  if (kind != nullptr && *kind == "window") {
    auto op = windowOp(*o);
    if (!op) return base::Fail(op.error());
    return PageMessage(*op);
  }
  // Reached for a missing kind, a kind that is not a string, and an unknown one such as "reply",
  // which only the core sends.
  return base::Fail("сообщение окна неизвестного вида");
}

std::string EncodeReply(int64_t id, bool ok, const json::Value& value) {
  json::Object o{{"kind", "reply"}, {"id", id}, {"ok", ok}};
  // The result goes under "value" or "error" depending on ok, and it is written even when null, so
  // a command with nothing to return still gives the page a complete reply.
  o.Append(ok ? "value" : "error", value);
  return json::Encode(json::Value(std::move(o)));
}

std::string EncodeEvent(std::string_view event, const json::Value& payload) {
  json::Object o{{"kind", "event"}, {"event", event}, {"payload", payload}};
  return json::Encode(json::Value(std::move(o)));
}

std::string PagePath(std::string_view url) {
  // The origin is cut off by length alone, without comparing it, so the address must already be
  // known to be on the page's origin. The min keeps substr from throwing on an address shorter
  // than the origin.
  std::string path(url.substr(std::min(url.size(), kPageOrigin.size())));
  // With neither mark present find_first_of gives npos and the whole path stays; "/index.html?x"
  // becomes "/index.html", and a bare "?x" becomes empty and so falls to the index below.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  return path;
}

std::string ContentType(std::string_view path) {
  const std::pair<std::string_view, std::string_view> types[] = {{".html", "text/html; charset=utf-8"},
                                                                 {".js", "text/javascript; charset=utf-8"},
                                                                 {".css", "text/css; charset=utf-8"},
                                                                 {".png", "image/png"},
                                                                 {".woff2", "font/woff2"},
                                                                 {".svg", "image/svg+xml"}};
  // The comparison is by the end of the path and case-sensitive, so "/a.JS" falls through to the
  // general binary type.
  for (auto [ext, type] : types) {
    if (path.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

void PrepareFile(std::string_view path, std::string& body) {
  if (path != "/index.html") return;
  constexpr std::string_view kNonce = " nonce=\"__STYLE_NONCE__\"";
  // The pattern starts with the space before the attribute, so a tag that carries only the nonce
  // closes up cleanly to "<style>". Each pass shortens the body by one match, which is what ends
  // the loop.
  for (size_t at; (at = body.find(kNonce)) != std::string::npos;) body.erase(at, kNonce.size());
}

bool IsPageUrl(std::string_view url) {
  if (!url.starts_with(kPageOrigin)) return false;
  std::string_view rest = url.substr(kPageOrigin.size());
  // The prefix alone is not enough: a longer host name or a port also begins with the origin text.
  // What follows must be nothing or a slash, so a rest of ".evil.test/" or ":81/" is refused.
  return rest.empty() || rest.front() == '/';
}

// The origin is checked before the text is read, so a foreign document's message is never parsed.
// An error returned here sends nothing to the page; only a well-formed call gets a reply.
Status Bridge::Receive(std::string_view sourceUrl, std::string_view text) {
  if (!IsPageUrl(sourceUrl)) return base::Fail("сообщение не от страницы программы");
  auto message = ParsePageMessage(text);
  if (!message) return base::Fail(message.error());
  if (const WindowOp* op = std::get_if<WindowOp>(&*message)) {
    window_(*op);
    return base::Ok();
  }
  auto& pageCall = std::get<PageCall>(*message);
  // The answer is posted to the loop as soon as the command gives it, from whatever thread, and delivered there if
  // the page that asked is still the one shown; a second answer is a fault of the command and is dropped.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The callback keeps the page number and id of this call by value, since it may run long after
  // Receive has returned. It also holds the bridge itself, so the bridge must outlive every
  // callback that a command still keeps.
  Call c{pageCall.cmd, std::move(pageCall.args),
         [this, page = page_, id = pageCall.id, answered](bool ok, const json::Value& value) {
           // exchange returns the earlier value, so of two threads answering at once exactly one
           // sees false and goes on.
           if (answered->exchange(true)) return;
           // The reply is encoded here, on the answering thread, so the posted function owns its
           // text and does not depend on the command's value.
           shell_.Post([this, page, text = EncodeReply(id, ok, value)] {
             // The comparison waits until the loop runs this, because the page can change between
             // the post and the delivery; page_ is changed on the loop too, so it needs no lock.
             if (page == page_) deliver_(text);
           });
         }};
  // An unknown command is answered through the same callback, so the page's call does not hang,
  // and Receive still reports success.
  if (!dispatch_(shell_, c)) c.respond(false, json::Value(std::string(kUnknownCommand) + ": " + c.cmd));
  return base::Ok();
}

// Arguments that are not an object, a missing member and one of another type all give the same
// refusal, which ends with the argument's name.
Result<std::string> TextArg(const json::Value& args, std::string_view name) {
  const json::Object* o = args.AsObject();
  const json::Value* v = o != nullptr ? o->FindExact(name) : nullptr;
  const std::string* s = v != nullptr ? v->AsString() : nullptr;
  if (s == nullptr) return base::Fail(std::string(kBadArguments) + ": " + std::string(name));
  return *s;
}

Result<std::vector<std::string>> TextListArg(const json::Value& args, std::string_view name) {
  const json::Object* o = args.AsObject();
  const json::Value* v = o != nullptr ? o->FindExact(name) : nullptr;
  const json::Array* list = v != nullptr ? v->AsArray() : nullptr;
  auto refused = base::Fail(std::string(kBadArguments) + ": " + std::string(name));
  if (list == nullptr) return refused;
  std::vector<std::string> out;
  for (const auto& item : *list) {
    const std::string* s = item.AsString();
    // One item that is not a string refuses the whole list, so a command never works on part of
    // it; an empty list is accepted and gives an empty vector.
    if (s == nullptr) return refused;
    out.push_back(*s);
  }
  return out;
}

// Never fails: an absent member, a null one and arguments that are not an object look the same to
// the command.
json::Value AnyArg(const json::Value& args, std::string_view name) {
  const json::Object* o = args.AsObject();
  const json::Value* v = o != nullptr ? o->FindExact(name) : nullptr;
  return v != nullptr ? *v : json::Value();
}

}  // namespace shell
