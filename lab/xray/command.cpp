// The live commands' client: flags, input, the calls over HTTP/2 and the core's wording of each outcome.
#include "lab/xray/command.hpp"
#include "base/text/number.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "lab/xray/config.hpp"
#include "lab/xray/local.hpp"
#include "net/http/client.hpp"
#include "net/socket.hpp"

namespace xray {
namespace {

using base::Context;
using namespace std::chrono_literals;

constexpr auto kRedialPause = 100ms;

struct Flags {
  std::string verb;
  std::string server = "127.0.0.1:8080";
  int timeoutSeconds = 3;
  bool append = false;
};

bool parseFlags(const std::vector<std::string>& args, Flags& flags) {
  if (args.size() < 2) return false;
  flags.verb = args[1];
  for (size_t i = 2; i < args.size(); ++i) {
    const auto& arg = args[i];
    auto name = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if ((name == "s" || name == "server" || name == "t" || name == "timeout") && i + 1 < args.size()) {
      value = args[++i];
    }
    if (name == "s" || name == "server") {
      flags.server = value;
    } else if (name == "t" || name == "timeout") {
      flags.timeoutSeconds = text::ParseInt<int>(value).value_or(0);
    } else if (name == "append") {
      flags.append = true;
    } else {
      return false;
    }
  }
  return true;
}

std::string readInput() {
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) text.append(buffer, n);
  return text;
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

// A call's outcome, in the wording of a gRPC client.
struct Call {
  bool dialed = false;
  int status = 0;
  std::string message;
};

class ApiClient {
 public:
  explicit ApiClient(const Flags& flags) : flags_(flags) {}

  Call Invoke(const std::string& path, const std::string& message) {
    auto ctx = Context::Background().WithTimeout(std::chrono::seconds(flags_.timeoutSeconds));
    http::Client client({.dial = [this](const Context& c, std::string_view, std::string_view) { return dial(c); },
                         .protocol = http::Protocol::kHttp2});
    std::string body(1, '\0');
    for (int shift : {24, 16, 8, 0}) body += static_cast<char>((message.size() >> shift) & 0xff);
    body += message;
    http::Request request{.method = "POST", .url = "http://127.0.0.1" + path, .body = body};
    request.headers.Add("content-type", "application/grpc");
    request.headers.Add("te", "trailers");
    auto answer = client.Do(ctx, request);
    if (!answer)
      return {.dialed = !answer.error().Is(http::kDialStage), .status = 14, .message = answer.error().Message()};
    auto field = [&](std::string_view name) -> std::string {
      if (auto v = answer->trailers.Get(name)) return std::string(*v);
      if (auto v = answer->headers.Get(name)) return std::string(*v);
      return {};
    };
    return {.dialed = true,
            .status = text::ParseInt<int>(field("grpc-status")).value_or(0),
            .message = field("grpc-message")};
  }

 private:
  // Dials again until the listener answers or the whole time is spent, as the command does.
  base::Result<base::StreamPtr> dial(const Context& ctx) {
    for (;;) {
      auto s = dialOnce(ctx);
      if (s) return s;
      if (auto slept = ctx.Sleep(kRedialPause); !slept) return base::Fail(s.error());
    }
  }
  base::Result<base::StreamPtr> dialOnce(const Context& ctx) {
    if (flags_.server.starts_with("unix://")) return DialUnix(flags_.server.substr(7));
    auto endpoint = net::Endpoint::Parse(flags_.server);
    if (!endpoint) return base::Fail(endpoint.error());
    auto s = net::ConnectTcp(ctx, *endpoint);
    if (!s) return base::Fail(s.error());
    return base::StreamPtr(std::move(*s));
  }

  const Flags& flags_;
};

std::string rpcError(const Call& call) {
  static const char* names[] = {
      "OK",       "Canceled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",    "Unimplemented",    "Internal",          "Unavailable"};
  std::string code = call.status >= 0 && call.status <= 14 ? names[call.status] : std::to_string(call.status);
  return "rpc error: code = " + code + " desc = " + call.message;
}

// Runs one call; the exit code so far, with the failure told under `what` ("failed to add outbound").
int call(ApiClient& api, const Flags& flags, const std::string& path, const std::string& message,
         const std::string& what) {
  auto result = api.Invoke(path, message);
  if (!result.dialed) return fail("failed to dial " + flags.server);
  if (result.status != 0) return fail(what + ": " + rpcError(result));
  say("{}");
  return 0;
}

int addOutbounds(const Flags& flags) {
  say("Reading from STDIN");
  auto outbounds = LoadLiveOutbounds(readInput());
  if (!outbounds) return fail(outbounds.error().Message());
  if (outbounds->empty()) return fail("no valid outbound found");
  ApiClient api(flags);
  // One by one; the first failure stops the rest, and those added before it stay.
  for (auto& o : *outbounds) {
    say("adding: " + o.outbound.tag);
    if (int code =
            call(api, flags, "/xray.app.proxyman.command.HandlerService/AddOutbound", o.text, "failed to add outbound");
        code != 0) {
      return code;
    }
  }
  return 0;
}

int removeOutbounds(const Flags& flags) {
  say("reading from stdin:");
  auto tags = LoadLiveTags(readInput());
  if (!tags) return fail(tags.error().Message());
  if (tags->empty()) return fail("no outbound to remove");
  ApiClient api(flags);
  for (auto& tag : *tags) {
    say("removing: " + tag);
    if (int code = call(api, flags, "/xray.app.proxyman.command.HandlerService/RemoveOutbound", tag,
                        "failed to remove outbound");
        code != 0) {
      return code;
    }
  }
  return 0;
}

int addRules(const Flags& flags) {
  say("reading from stdin:");
  auto text = readInput();
  auto routing = LoadLiveRouting(text, AssetFolder());
  if (!routing) return fail(routing.error().Message());
  ApiClient api(flags);
  return call(api, flags, "/xray.app.router.command.RoutingService/AddRule", (flags.append ? "1" : "0") + text,
              "failed to perform AddRule");
}

}  // namespace

int ApiCommand(const std::vector<std::string>& args) {
  Flags flags;
  if (!parseFlags(args, flags)) return fail("xray api: bad flags");
  if (flags.verb == "ado") return addOutbounds(flags);
  if (flags.verb == "rmo") return removeOutbounds(flags);
  if (flags.verb == "adrules") return addRules(flags);
  return fail("xray api: unknown command \"" + flags.verb + "\"");
}

}  // namespace xray
