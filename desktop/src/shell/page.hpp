// The messages between the page and the core, as both shell forms carry them, and the page's one origin.
//
// The page sends {"kind":"call","id":N,"cmd":NAME,"args":{...}} (answered once by id) and
// {"kind":"window","op":"minimize"|"close"|"drag"} (not answered). The core answers
// {"kind":"reply","id":N,"ok":true,"value":V} or {"kind":"reply","id":N,"ok":false,"error":E} and pushes
// {"kind":"event","event":NAME,"payload":P}.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json/value.hpp"
#include "desktop/src/shell/shell.hpp"

namespace shell {

// The page is served from this origin only; commands from any other are refused and navigation elsewhere cancelled.
inline constexpr std::string_view kPageOrigin = "http://orvanta.localhost";

// The longest message either way: the report text of the save command is up to 8 MiB, which escaping can double.
inline constexpr size_t kMaxMessage = 20 * 1024 * 1024;

// The shell's own refusals (the wording is ours, the page shows them as they are).
inline constexpr std::string_view kUnknownCommand = "Неизвестная команда окна";
inline constexpr std::string_view kBadArguments = "Неверные аргументы команды";

enum class WindowOp { kMinimize, kClose, kDrag };

struct PageCall {
  int64_t id = 0;
  std::string cmd;
  json::Value args;  // an object
};

using PageMessage = std::variant<PageCall, WindowOp>;

// Reads one message of the page; a message that is not one of the two forms is refused with the reason.
Result<PageMessage> ParsePageMessage(std::string_view text);

std::string EncodeReply(int64_t id, bool ok, const json::Value& value);
std::string EncodeEvent(std::string_view event, const json::Value& payload);

// The page's content-security policy, sent with every file of the page.
inline constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src "
    "'self'; connect-src ipc: http://ipc.localhost";

// The path of a page address: what follows the origin, without query or fragment; "/" is "/index.html".
std::string PagePath(std::string_view url);
// The Content-Type of a packed file.
std::string ContentType(std::string_view path);
// A file as served: index.html loses the style-nonce placeholder, since a nonce would cancel 'unsafe-inline'.
void PrepareFile(std::string_view path, std::string& body);

// True for an address on the page's origin: the origin itself or anything below its root.
bool IsPageUrl(std::string_view url);

// Turns page messages into calls of the core's handler and posts their answers back as text. The shell forms feed it
// what the page sent, with the address of the document that sent it; window operations go to `window`.
//
// A page numbers its calls afresh each time it loads, so an answer is delivered only to the page that asked: the
// shell forms say when a page goes (a navigation, a reload, a closed window), and an answer that comes later, such
// as a long diagnosis's, is dropped instead of resolving the new page's call of the same number. Receive, NewPage and
// `deliver` run on the shell's loop, in the order the page's messages and navigations came.
class Bridge {
 public:
  using Deliver = std::function<void(std::string text)>;
  Bridge(Shell& shell, std::function<bool(Shell&, Call&)> dispatch, std::function<void(WindowOp)> window,
         Deliver deliver)
      : shell_(shell), dispatch_(std::move(dispatch)), window_(std::move(window)), deliver_(std::move(deliver)) {}

  // One message of the page. Messages from another origin, and unreadable ones, are dropped and reported.
  Status Receive(std::string_view sourceUrl, std::string_view text);
  // The page that sent the messages so far is gone; their answers go nowhere.
  void NewPage() { ++page_; }

 private:
  Shell& shell_;
  std::function<bool(Shell&, Call&)> dispatch_;
  std::function<void(WindowOp)> window_;
  Deliver deliver_;
  uint64_t page_ = 0;  // on the loop
};

// Argument decoding for the commands: the member by name, of the right type, or the shell's refusal.
Result<std::string> TextArg(const json::Value& args, std::string_view name);
Result<std::vector<std::string>> TextListArg(const json::Value& args, std::string_view name);
// An argument that may be absent or null; absent gives null.
json::Value AnyArg(const json::Value& args, std::string_view name);

}  // namespace shell
