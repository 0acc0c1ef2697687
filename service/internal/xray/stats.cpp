// The call is built by hand and its answer read by a small protobuf field walk: one connection and a few hundred
// bytes each way, with no generated code.
#include "service/internal/xray/stats.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "net/http/client.hpp"
#include "net/unix.hpp"

namespace xray {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kApiTag = "kvelo-api";
constexpr std::string_view kGameIn = "kvelo-game-in";
constexpr std::string_view kProbeIn = "kvelo-probe-in";
constexpr std::string_view kPrefix = "inbound>>>";
constexpr std::string_view kDown = ">>>traffic>>>downlink";
constexpr std::string_view kUp = ">>>traffic>>>uplink";
constexpr size_t kMaxMessage = 1 << 20;
constexpr base::Duration kStatsTimeout = 2s;

bool portEquals(const json::Value& port, int want) {
  if (const json::Number* n = port.AsNumber()) {
    auto v = n->Int64();
    return v && *v == want;
  }
  if (const std::string* s = port.AsString()) {
    return !s->empty() && s->size() <= 5 &&
           std::all_of(s->begin(), s->end(), [](char c) { return c >= '0' && c <= '9'; }) && std::stoi(*s) == want;
  }
  return false;
}

// An object member, empty when absent or null; an error when it holds something else.
base::Result<json::Object> objectMember(const json::Object& parent, std::string_view name) {
  const json::Value* v = parent.FindExact(name);
  if (!v || v->IsNull()) return json::Object();
  if (!v->IsObject()) return base::Fail(std::string(name) + ": не объект");
  return *v->AsObject();
}

// The protobuf field walk.
class Fields {
 public:
  explicit Fields(std::string_view data) : data_(data) {}
  struct Field {
    uint64_t number = 0;
    int type = 0;
    uint64_t varint = 0;
    std::string_view bytes;
  };
  // The next field; false at the end; an error for a malformed message.
  base::Result<bool> Next(Field& f) {
    if (data_.empty()) return false;
    auto key = varint();
    if (!key || (*key >> 3) == 0 || (*key >> 3) > 536870911) return bad();
    f.number = *key >> 3;
    f.type = static_cast<int>(*key & 7);
    switch (f.type) {
      case 0: {
        auto v = varint();
        if (!v) return bad();
        f.varint = *v;
        return true;
      }
      case 1: return skip(8);
      case 5: return skip(4);
      case 2: {
        auto n = varint();
        if (!n || *n > data_.size()) return bad();
        f.bytes = data_.substr(0, static_cast<size_t>(*n));
        data_.remove_prefix(static_cast<size_t>(*n));
        return true;
      }
      default: return bad();
    }
  }

 private:
  std::optional<uint64_t> varint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (data_.empty()) return std::nullopt;
      auto b = static_cast<uint8_t>(data_.front());
      data_.remove_prefix(1);
      if (i == 9 && b > 1) return std::nullopt;
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  base::Result<bool> skip(size_t n) {
    if (data_.size() < n) return bad();
    data_.remove_prefix(n);
    return true;
  }
  static tl::unexpected<base::Error> bad() { return base::Fail("неверный ответ protobuf"); }
  std::string_view data_;
};

base::Status readExactly(const base::Context& ctx, http::Body& body, std::span<char> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = body.Read(ctx, out.subspan(got));
    if (!n) return base::Fail(n.error());
    got += *n;
  }
  return base::Ok();
}

http::Client clientFor(const std::string& statsAddr, std::string& host) {
  http::ClientOptions options{.protocol = http::Protocol::kHttp2,
                              .limits = {.total = std::chrono::duration_cast<std::chrono::milliseconds>(kStatsTimeout),
                                         .maxHeaderBytes = 64 * 1024,
                                         .maxBody = 2 * kMaxMessage},
                              .gzip = false};
  if (statsAddr.starts_with("unix:")) {
    std::string path = statsAddr.substr(5);
    host = "xray-api";
    options.dial = [path](const base::Context& ctx, std::string_view, std::string_view) {
      return net::DialUnix(ctx, path);
    };
  } else {
    host = statsAddr;
    static const net::Dialer direct({.attemptTimeout = kStatsTimeout});
    options.dial = direct.AsDialFunc();
  }
  return http::Client(std::move(options));
}

base::Status grpcStatus(const http::Headers& headers) {
  auto status = headers.Get("grpc-status");
  if (status && *status != "0") return base::Fail(fmt::format("счётчики ядра: gRPC статус {}", *status));
  return base::Ok();
}

}  // namespace

base::Result<Injected> InjectAPI(std::string_view config, const APIEndpoint& endpoint, int skipPort) {
  if (endpoint.Listen.empty()) return base::Fail("конфиг ядра: нет адреса API");
  auto doc = json::Parse(config);
  if (!doc) return base::Wrap("конфиг ядра", doc.error());
  if (doc->IsNull()) return base::Fail("конфиг ядра: пустой");
  json::Object* root = doc->AsObject();
  if (!root) return base::Fail("конфиг ядра: не объект");

  if (!root->FindExact("stats")) root->Set("stats", json::Object());
  auto policy = objectMember(*root, "policy");
  if (!policy) return base::Fail(policy.error());
  auto system = objectMember(*policy, "system");
  if (!system) return base::Fail(system.error().Wrap("policy"));
  system->Set("statsInboundUplink", true);
  system->Set("statsInboundDownlink", true);
  policy->Set("system", std::move(*system));
  root->Set("policy", std::move(*policy));

  root->EraseFold("metrics");
  root->EraseFold("api");
  json::Array services = {json::Value("StatsService")};
  if (endpoint.Live) {
    services.emplace_back("RoutingService");
    services.emplace_back("HandlerService");
  }
  root->Set("api", json::Object{{"tag", json::Value(std::string(kApiTag))},
                                {"listen", json::Value(endpoint.Listen)},
                                {"services", json::Value(std::move(services))}});

  Injected out;
  if (const json::Value* inbounds = root->FindExact("inbounds"); inbounds && inbounds->IsArray()) {
    for (const auto& inbound : *inbounds->AsArray()) {
      const json::Object* o = inbound.AsObject();
      if (!o) continue;
      const json::Value* tag = o->FindExact("tag");
      if (!tag || !tag->IsString() || tag->AsString()->empty()) continue;
      const json::Value* port = o->FindExact("port");
      if (*tag->AsString() == kGameIn || *tag->AsString() == kProbeIn ||
          (skipPort > 0 && port && portEquals(*port, skipPort))) {
        out.skip.push_back(*tag->AsString());
      }
    }
  }
  out.config = json::Write(*doc, json::kCompact);
  return out;
}

base::Result<Injected> InjectMetrics(std::string_view config, int statsPort, int skipPort) {
  return InjectAPI(config, {.Listen = "127.0.0.1:" + std::to_string(statsPort)}, skipPort);
}

base::Result<std::vector<Stat>> ParseQueryStatsResponse(std::string_view message) {
  std::vector<Stat> stats;
  Fields outer(message);
  Fields::Field f;
  for (;;) {
    auto more = outer.Next(f);
    if (!more) return base::Fail(more.error());
    if (!*more) return stats;
    if (f.number != 1 || f.type != 2) continue;
    Stat stat;
    Fields inner(f.bytes);
    Fields::Field g;
    for (;;) {
      auto next = inner.Next(g);
      if (!next) return base::Fail(next.error());
      if (!*next) break;
      if (g.number == 1 && g.type == 2) stat.Name = std::string(g.bytes);
      if (g.number == 2 && g.type == 0) stat.Value = static_cast<int64_t>(g.varint);
    }
    stats.push_back(std::move(stat));
  }
}

Traffic SumInbound(std::span<const Stat> stats, std::span<const std::string> skip) {
  Traffic t;
  for (const auto& s : stats) {
    std::string_view name = s.Name;
    if (!name.starts_with(kPrefix)) continue;
    bool down = name.ends_with(kDown), up = name.ends_with(kUp);
    if (!down && !up) continue;
    size_t tail = down ? kDown.size() : kUp.size();
    if (name.size() < kPrefix.size() + tail) continue;
    std::string_view tag = name.substr(kPrefix.size(), name.size() - kPrefix.size() - tail);
    if (tag.empty() || std::find(skip.begin(), skip.end(), tag) != skip.end()) continue;
    (down ? t.rx : t.tx) += s.Value;
  }
  return t;
}

base::Result<Traffic> ReadStats(const base::Context& ctx, const std::string& statsAddr,
                                std::span<const std::string> skip) {
  // Field 1, the name pattern "inbound>>>"; no reset, so the core's counters go on counting.
  const std::string message = std::string("\x0a\x0a", 2) + std::string(kPrefix);
  std::string body(1, '\0');
  body += static_cast<char>(0);
  body += static_cast<char>(0);
  body += static_cast<char>(0);
  body += static_cast<char>(message.size());
  body += message;

  std::string host;
  http::Client client = clientFor(statsAddr, host);
  http::Request request{
      .method = "POST", .url = "http://" + host + "/xray.app.stats.command.StatsService/QueryStats", .body = body};
  request.headers.Set("Content-Type", "application/grpc");
  request.headers.Set("TE", "trailers");
  const base::Context rctx = ctx.WithTimeout(kStatsTimeout);
  auto response = client.Start(rctx, request);
  if (!response) return base::Wrap("счётчики ядра", response.error());
  struct Closer {
    http::Body* b;
    ~Closer() {
      if (b) b->Close();
    }
  } closer{response->stream.get()};
  if (response->status != 200) return base::Fail(fmt::format("счётчики ядра: HTTP {}", response->status));
  if (auto s = grpcStatus(response->headers); !s) return base::Fail(s.error());
  if (!response->stream) return base::Fail("счётчики ядра: нет ответа gRPC");

  std::array<char, 5> prefix{};
  if (auto r = readExactly(rctx, *response->stream, prefix); !r) {
    return base::Wrap("счётчики ядра: нет ответа gRPC", r.error());
  }
  if (prefix[0] != 0) return base::Fail("счётчики ядра: сжатый ответ gRPC");
  uint32_t length = (static_cast<uint32_t>(static_cast<uint8_t>(prefix[1])) << 24) |
                    (static_cast<uint32_t>(static_cast<uint8_t>(prefix[2])) << 16) |
                    (static_cast<uint32_t>(static_cast<uint8_t>(prefix[3])) << 8) | static_cast<uint8_t>(prefix[4]);
  if (length > kMaxMessage) return base::Fail(fmt::format("счётчики ядра: ответ {} байт", length));
  std::string answer(length, '\0');
  if (auto r = readExactly(rctx, *response->stream, answer); !r) {
    return base::Wrap("счётчики ядра: ответ оборван", r.error());
  }
  // The trailers come after the body: read what is left of it, within a bound.
  std::vector<char> rest(16 * 1024);
  for (size_t drained = 0; drained <= kMaxMessage;) {
    auto n = response->stream->Read(rctx, rest);
    if (!n) break;
    drained += *n;
  }
  if (auto s = grpcStatus(response->stream->Trailers()); !s) return base::Fail(s.error());

  auto stats = ParseQueryStatsResponse(answer);
  if (!stats) return base::Wrap("счётчики ядра", stats.error());
  return SumInbound(*stats, skip);
}

}  // namespace xray
