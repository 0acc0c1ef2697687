// The client against our own loopback servers: HTTP/1.1 plain and over TLS, HTTP/2 over TLS and in clear text,
// each stage's failure, gzip under a cap, trailers, and redirects left to the caller.
#include "net/http/client.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <zlib.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "net/tls/testpki.hpp"

namespace http {
namespace {

using namespace std::chrono_literals;
using base::Context;

std::string gzipped(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Reads one request's head (and a body of Content-Length bytes).
std::string readRequest(base::Stream& s) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = s.Read(Context::Background().WithTimeout(10s), buf);
    if (!n) return got;
    got.append(buf, *n);
  }
  return got;
}

struct Tls {
  tls::KeyPair ca, leaf;
};
const Tls& pki() {
  static const Tls t = [] {
    Tls t;
    t.ca = tls::MakeTestCa("HTTP Test Root").value();
    auto now = std::chrono::system_clock::now();
    t.leaf = tls::IssueTestLeaf(t.ca, {{"web.test"}, now - 1h, now + 24h}).value();
    return t;
  }();
  return t;
}

// Serves connections one after another on a loopback port; with TLS when `alpn` is given.
class Server {
 public:
  using Handler = std::function<void(base::Stream&, const std::string& alpn)>;
  Server(Handler handler, const std::optional<std::vector<std::string>>& alpn = std::nullopt) {
    listener_ = net::ListenTcp({net::IpAddress::Loopback(net::Family::kV4), 0}).value();
    thread_ = std::thread([this, handler = std::move(handler), alpn] {
      while (true) {
        auto conn = listener_->Accept(Context::Background());
        if (!conn) return;
        ++connections;
        base::StreamPtr s = std::move(*conn);
        std::string chosen;
        if (alpn) {
          auto secured = tls::Server(Context::Background().WithTimeout(10s), std::move(s),
                                     {pki().leaf.certificatePem, pki().leaf.keyPem, *alpn});
          if (!secured) continue;
          chosen = (*secured)->Alpn();
          s = std::move(*secured);
        }
        handler(*s, chosen);
      }
    });
  }
  ~Server() {
    listener_->Close();
    thread_.join();
  }
  uint16_t port() const { return listener_->LocalEndpoint().port; }
  std::string Url(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://web.test:" + std::to_string(port()) + std::string(path);
  }
  std::atomic<int> connections{0};

 private:
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
};

// Every name leads to loopback: the tests never leave this machine.
net::Dialer& loopbackDialer() {
  static net::Dialer d({.lookup = [](const Context&, std::string_view) -> base::Result<std::vector<net::IpAddress>> {
    return std::vector<net::IpAddress>{net::IpAddress::Loopback(net::Family::kV4)};
  }});
  return d;
}

ClientOptions options(Protocol protocol = Protocol::kAuto) {
  ClientOptions o{.dial = loopbackDialer().AsDialFunc(), .protocol = protocol};
  o.tls.verifyOptions.rootsPem = pki().ca.certificatePem;
  return o;
}

// A tiny HTTP/1.1 responder: the reply is chosen by path.
void respond1(base::Stream& s, const std::string&) {
  std::string req = readRequest(s);
  auto ctx = Context::Background().WithTimeout(10s);
  std::string path = req.substr(req.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  std::string reply;
  if (path == "/echo") {
    reply = "HTTP/1.1 200 OK\r\nX-Case: Kept\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nContent-Length: " +
            std::to_string(req.size()) + "\r\n\r\n" + req;
  } else if (path == "/gzip") {
    std::string body = gzipped(std::string(300000, 'z'));
    reply = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body;
  } else if (path == "/trailers") {
    reply =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: "
        "5\r\n\r\n";
  } else if (path == "/continue") {
    reply = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
  } else if (path == "/redirect") {
    reply = "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n";
  } else if (path == "/cut") {
    reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
  } else if (path == "/cut-chunked") {
    reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n";
  } else if (path == "/cut-gzip") {
    std::string body = gzipped(std::string(300000, 'z'));
    reply = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + body.substr(0, body.size() / 2);
  } else if (path == "/endless-chunk-size" || path == "/endless-trailer") {
    // Once the head is out, a chunk-size line or a trailer that never ends, then the connection held open.
    std::string start = path == "/endless-trailer" ? "0\r\nX-Long: " : "1;";
    if (!s.Write(ctx, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + start)) return;
    for (int i = 0; i < 256 && s.Write(ctx, std::string(16 * 1024, 'a')); ++i) {
    }
    char one;
    (void)s.Read(ctx, std::span<char>(&one, 1));
    return;
  } else if (path == "/stall-body") {
    (void)s.Write(ctx, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n01234");
    (void)s.Read(ctx, std::span<char>());  // keep the connection open until the client gives up
    char one;
    (void)s.Read(ctx, std::span<char>(&one, 1));
    return;
  } else if (path == "/stall") {
    char one;
    (void)s.Read(ctx, std::span<char>(&one, 1));
    return;
  } else if (path == "/empty") {
    reply.clear();  // closed before a byte of the response
  } else if (path == "/garbage") {
    reply = "HTTP/1.1 two hundred\r\n\r\n";
  } else if (path == "/huge-headers") {
    reply = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n";
  }
  (void)s.Write(ctx, reply);
  (void)s.CloseWrite();
  char drain[256];
  while (s.Read(ctx, drain)) {
  }
}

TEST(Http1, GetsHeadersInOrderAndSendsOnce) {
  Server server(respond1);
  Client client(options());
  Request req{.url = server.Url("http", "/echo")};
  req.headers.Add("X-Mine", "1");
  auto r = client.Do(Context::Background().WithTimeout(10s), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->protocol, "http/1.1");
  EXPECT_EQ(r->headers.Get("x-case"), "Kept");
  EXPECT_EQ(r->headers.GetAll("SET-COOKIE"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_NE(r->body.find("Host: web.test:" + std::to_string(server.port())), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("X-Mine: 1"), std::string::npos);
  EXPECT_NE(r->body.find("Accept-Encoding: gzip"), std::string::npos);
  EXPECT_NE(r->body.find("Connection: close"), std::string::npos);  // a client that keeps nothing says so
  EXPECT_EQ(server.connections, 1);

  auto interim = client.Do(Context::Background().WithTimeout(10s), {.url = server.Url("http", "/continue")});
  ASSERT_TRUE(interim) << interim.error().Message();
  EXPECT_EQ(interim->status, 201);
  EXPECT_EQ(interim->body, "ok");

  auto redirect = client.Do(Context::Background().WithTimeout(10s), {.url = server.Url("http", "/redirect")});
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->headers.Get("Location"), "/elsewhere");
}

TEST(Http1, GzipIsDecodedUnderTheCapAndTrailersArrive) {
  Server server(respond1);
  Client client(options());
  auto r = client.Do(Context::Background().WithTimeout(10s), {.url = server.Url("http", "/gzip")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, std::string(300000, 'z'));

  ClientOptions capped = options();
  capped.limits.maxBody = 100000;
  auto big = Client(capped).Do(Context::Background().WithTimeout(10s), {.url = server.Url("http", "/gzip")});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(base::errc::kTooLarge));
  EXPECT_TRUE(big.error().Is(kBodyStage));
  EXPECT_LE(BytesReadOf(big.error()).value(), 100000u + 16384u);

  auto t = client.Do(Context::Background().WithTimeout(10s), {.url = server.Url("http", "/trailers")});
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->body, "abcde");
  EXPECT_EQ(t->trailers.Get("x-sum"), "5");
}

TEST(Http1, CappedReadsTellAnAnswerOverTheCap) {
  Server server(respond1);
  auto read = [&](size_t cap, uint64_t clientLimit) {
    ClientOptions o = options();
    o.limits.maxBody = clientLimit;
    auto r = Client(o).Start(Context::Background().WithTimeout(10s), {.url = server.Url("http", "/gzip")});
    EXPECT_TRUE(r) << r.error().Message();
    auto body = ReadCapped(Context::Background().WithTimeout(10s), *r->stream, cap);
    EXPECT_TRUE(body) << body.error().Message();
    return body ? body->size() : 0;
  };
  EXPECT_EQ(read(300000, 1 << 20), 300000u);  // exactly the cap
  EXPECT_EQ(read(299999, 1 << 20), 300000u);  // one over: cap + 1, and no more is read
  EXPECT_EQ(read(200000, 1 << 20), 200001u);
  EXPECT_EQ(read(200000, 100000), 200001u);  // the client's own limit cut it first: still over the cap
}

// A body is whole only at its proper end: one that the connection cut short fails to read, however the caller reads
// it, and its bytes so far are told.
TEST(Http1, ABodyCutShortIsAFailedReadNotAnEnd) {
  Server plain(respond1);
  Server secure(respond1, std::vector<std::string>{"http/1.1"});
  struct Case {
    const char* name;
    Server* server;
    const char* scheme;
    const char* path;
  };
  for (const auto& c : std::initializer_list<Case>{{"a Content-Length", &plain, "http", "/cut"},
                                                   {"over TLS", &secure, "https", "/cut"},
                                                   {"chunked", &plain, "http", "/cut-chunked"},
                                                   {"gzip to the close", &plain, "http", "/cut-gzip"}}) {
    SCOPED_TRACE(c.name);
    auto ctx = Context::Background().WithTimeout(10s);
    Client client(options());
    auto r = client.Start(ctx, {.url = c.server->Url(c.scheme, c.path)});
    ASSERT_TRUE(r) << r.error().Message();
    auto capped = ReadCapped(ctx, *r->stream, 1 << 20);
    ASSERT_FALSE(capped) << capped->size();
    EXPECT_TRUE(capped.error().Is(kBodyStage)) << capped.error().Message();
    EXPECT_FALSE(BodyEnded(capped.error()));
    auto whole = client.Do(ctx, {.url = c.server->Url(c.scheme, c.path)});
    ASSERT_FALSE(whole);
    EXPECT_TRUE(whole.error().Is(kBodyStage)) << whole.error().Message();
  }
}

// Past the head, the parser holds no more of a chunk-size line or a trailer section than of a head: a peer that never
// ends one is refused once that much has come, long before the request's time is up.
TEST(Http1, AnEndlessChunkSizeLineOrTrailerIsRefusedAtTheHeadsLimit) {
  Server server(respond1);
  for (const char* path : {"/endless-chunk-size", "/endless-trailer"}) {
    SCOPED_TRACE(path);
    auto ctx = Context::Background().WithTimeout(5s);
    auto r = Client(options()).Do(ctx, {.url = server.Url("http", path)});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kBodyStage)) << r.error().Message();
    EXPECT_TRUE(r.error().Is(base::errc::kProtocol)) << r.error().Message();
    EXPECT_FALSE(ctx.Ended());
  }
}

TEST(Http1, EachStageFailsWithItsKind) {
  Server server(respond1);
  ClientOptions o = options();
  o.limits.headers = 100ms;
  o.limits.total = 300ms;
  Client client(o);
  struct Case {
    const char* path;
    const base::ErrorKind& stage;
    const base::ErrorKind& cause;
    std::optional<uint64_t> bytes;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"/stall", kHeadersStage, base::errc::kTimeout, std::nullopt},
           {"/stall-body", kBodyStage, base::errc::kTimeout, 5},
           {"/cut", kBodyStage, base::errc::kEof, 10},
           {"/empty", kHeadersStage, base::errc::kEof, std::nullopt},
           {"/garbage", kHeadersStage, base::errc::kProtocol, std::nullopt},
           {"/huge-headers", kHeadersStage, base::errc::kTooLarge, std::nullopt},
       }) {
    auto r = client.Do(Context::Background().WithTimeout(10s), {.url = server.Url("http", c.path)});
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().Is(c.stage)) << c.path << ": " << r.error().Message();
    EXPECT_TRUE(r.error().Is(c.cause)) << c.path << ": " << r.error().Message();
    EXPECT_EQ(BytesReadOf(r.error()), c.bytes) << c.path;
  }

  uint16_t freePort;
  {
    auto l = net::ListenTcp({net::IpAddress::Loopback(net::Family::kV4), 0}).value();
    freePort = l->LocalEndpoint().port;
  }
  auto refused = client.Do(Context::Background(), {.url = "http://web.test:" + std::to_string(freePort) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kDialStage));
  EXPECT_TRUE(refused.error().Is(base::errc::kRefused));

  // The caller's own end is not a time-out of ours.
  auto ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto canceled = Client(options()).Do(ctx, {.url = server.Url("http", "/stall")});
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::errc::kCanceled));
  EXPECT_FALSE(canceled.error().Is(base::errc::kTimeout));
}

TEST(Http, BadUrlsAreRefusedBeforeDialing) {
  Client client(options());
  for (const char* url :
       {"", "web.test/", "ftp://web.test/", "http://web.test:0/", "http://:80/", "http://web.test:x/"}) {
    auto r = client.Do(Context::Background(), {.url = url});
    ASSERT_FALSE(r) << url;
    EXPECT_FALSE(r.error().Is(kDialStage)) << url;
  }
}

TEST(Https, CertificateFailureIsTheTlsStage) {
  Server server(respond1, std::vector<std::string>{"http/1.1"});
  ClientOptions o = options();
  o.tls.serverName = "other.test";
  auto r = Client(o).Do(Context::Background().WithTimeout(10s), {.url = server.Url("https", "/echo")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTlsStage));
  EXPECT_TRUE(r.error().Is(tls::kWrongName));
}

// Serves one HTTP/2 connection with nghttp2: the session's output gathers in `st.out` (a member of every state) and
// is written after each step; `requests` adds the callbacks that answer. Ends when the session is done, when the
// server sets `st.leaving`, or when the client's side ends; true in the last case when the client closed it.
template <typename State>
bool serve2(base::Stream& s, State& st, void (*requests)(nghttp2_session_callbacks*)) {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(
      cbs, [](nghttp2_session*, const uint8_t* d, size_t n, int, void* u) -> ssize_t {
        static_cast<State*>(u)->out.append(reinterpret_cast<const char*>(d), n);
        return static_cast<ssize_t>(n);
      });
  requests(cbs);
  nghttp2_session* session;
  nghttp2_session_server_new(&session, cbs, &st);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(session, 0, nullptr, 0);
  auto ctx = Context::Background().WithTimeout(10s);
  char buf[16384];
  bool hungUp = false;
  while (nghttp2_session_want_read(session) || nghttp2_session_want_write(session)) {
    nghttp2_session_send(session);
    if (!st.out.empty() && !s.Write(ctx, std::exchange(st.out, {}))) break;
    if (st.leaving) break;
    auto n = s.Read(ctx, buf);
    if (!n) {
      hungUp = n.error().Is(base::errc::kEof);
      break;
    }
    if (nghttp2_session_mem_recv(session, reinterpret_cast<uint8_t*>(buf), *n) < 0) break;
  }
  nghttp2_session_del(session);
  return hungUp;
}

// A one-request HTTP/2 server made with nghttp2: answers /echo with the request body, /trailers with trailers,
// /reset by resetting the stream.
void respond2(base::Stream& s, const std::string&) {
  struct State {
    base::Stream* s;
    std::string out, path, body;
    int32_t stream = 0;
    size_t sent = 0;
    bool trailers = false;
    bool leaving = false;
  } st{&s};
  serve2(s, st, [](nghttp2_session_callbacks* cbs) {
    nghttp2_session_callbacks_set_on_header_callback(
        cbs,
        [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nl, const uint8_t* value, size_t vl,
           uint8_t, void* u) -> int {
          auto* st = static_cast<State*>(u);
          st->stream = f->hd.stream_id;
          if (std::string_view(reinterpret_cast<const char*>(name), nl) == ":path")
            st->path.assign(reinterpret_cast<const char*>(value), vl);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* d, size_t n, void* u) -> int {
          static_cast<State*>(u)->body.append(reinterpret_cast<const char*>(d), n);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session* session, const nghttp2_frame* f, void* u) -> int {
          auto* st = static_cast<State*>(u);
          if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM) || f->hd.stream_id != st->stream) return 0;
          if (st->path == "/reset") return nghttp2_submit_rst_stream(session, 0, st->stream, NGHTTP2_INTERNAL_ERROR);
          st->trailers = st->path == "/trailers";
          std::string status = "200";
          nghttp2_nv head[] = {{(uint8_t*)":status", (uint8_t*)status.data(), 7, 3, 0},
                               {(uint8_t*)"x-proto", (uint8_t*)"h2", 7, 2, 0}};
          nghttp2_data_provider p{};
          p.read_callback = [](nghttp2_session* session, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                               nghttp2_data_source*, void* u) -> ssize_t {
            auto* st = static_cast<State*>(u);
            size_t n = std::min(len, st->body.size() - st->sent);
            std::copy_n(st->body.data() + st->sent, n, buf);
            st->sent += n;
            if (st->sent == st->body.size()) {
              *flags |= NGHTTP2_DATA_FLAG_EOF;
              if (st->trailers) {
                *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
                nghttp2_nv t[] = {{(uint8_t*)"x-sum", (uint8_t*)"7", 5, 1, 0}};
                nghttp2_submit_trailer(session, id, t, 1);
              }
            }
            return static_cast<ssize_t>(n);
          };
          return nghttp2_submit_response(session, st->stream, head, 2, &p);
        });
  });
}

TEST(Http2, OverTlsAndInClearTextWithTrailersAndResets) {
  Server secure(respond2, std::vector<std::string>{"h2"});
  Server clear(respond2);
  struct Case {
    Server* server;
    const char* scheme;
    Protocol protocol;
  };
  for (auto c : {Case{&secure, "https", Protocol::kAuto}, Case{&clear, "http", Protocol::kHttp2}}) {
    Client client(options(c.protocol));
    auto r = client.Do(Context::Background().WithTimeout(10s),
                       {.method = "POST", .url = c.server->Url(c.scheme, "/trailers"), .body = "payload"});
    ASSERT_TRUE(r) << c.scheme << ": " << r.error().Message();
    EXPECT_EQ(r->protocol, "h2");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.Get("X-Proto"), "h2");
    EXPECT_EQ(r->body, "payload");
    EXPECT_EQ(r->trailers.Get("x-sum"), "7");

    auto reset = client.Do(Context::Background().WithTimeout(10s), {.url = c.server->Url(c.scheme, "/reset")});
    ASSERT_FALSE(reset) << c.scheme;
    EXPECT_TRUE(reset.error().Is(kStreamReset)) << reset.error().Message();
    EXPECT_TRUE(reset.error().Is(kHeadersStage));
  }
}

// ---- Kept connections ----

// Serves each connection on a thread of its own, for as many requests as the client sends on it; with TLS when
// `alpn` is given. Connections are numbered from 1 in the order they came.
class KeepServer {
 public:
  using Handler = std::function<void(KeepServer&, base::Stream&, int conn)>;
  explicit KeepServer(Handler handler, const std::optional<std::vector<std::string>>& alpn = std::nullopt) {
    listener_ = net::ListenTcp({net::IpAddress::Loopback(net::Family::kV4), 0}).value();
    accept_ = std::thread([this, handler = std::move(handler), alpn] {
      while (auto conn = listener_->Accept(Context::Background())) {
        int number = ++connections;
        std::lock_guard lock(mu_);
        threads_.emplace_back([this, handler, alpn, number, s = base::StreamPtr(std::move(*conn))]() mutable {
          if (alpn) {
            auto secured = tls::Server(Context::Background().WithTimeout(10s), std::move(s),
                                       {pki().leaf.certificatePem, pki().leaf.keyPem, *alpn});
            if (!secured) return;
            s = std::move(*secured);
          }
          {
            std::lock_guard lock(mu_);
            open_.push_back(s.get());
          }
          handler(*this, *s, number);
          {
            std::lock_guard lock(mu_);
            std::erase(open_, s.get());
          }
          s.reset();
          ++ended;
        });
      }
    });
  }
  ~KeepServer() {
    listener_->Close();
    accept_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (base::Stream* s : open_) s->Close();
      threads = std::move(threads_);
    }
    for (auto& t : threads) t.join();
  }
  uint16_t port() const { return listener_->LocalEndpoint().port; }
  std::string Url(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://web.test:" + std::to_string(port()) + std::string(path);
  }
  // Waits until `n` connections have been ended by the client, or ended at all.
  bool HungUp(int n) const { return reaches(hungUp, n); }
  bool Ended(int n) const { return reaches(ended, n); }

  std::atomic<int> connections{0};
  std::atomic<int> requests{0};
  std::atomic<int> closing{0};  // HTTP/1.1 requests that asked for their connection to be closed
  std::atomic<int> hungUp{0};
  std::atomic<int> ended{0};

 private:
  std::unique_ptr<net::Listener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<base::Stream*> open_;

  static bool reaches(const std::atomic<int>& count, int n) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (count >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// What a server does with the requests after the first on a connection.
enum class Later {
  kAnswer,    // answers them all
  kHangUp,    // closes the connection right after the first answer
  kDropNext,  // reads the next request and closes the connection without an answer; HTTP/2 refuses it in a GOAWAY
};

// Answers each request with the connection's number, keeping the connection open.
KeepServer::Handler keep1(Later later) {
  return [later](KeepServer& server, base::Stream& s, int conn) {
    auto ctx = Context::Background().WithTimeout(10s);
    for (int n = 0;; ++n) {
      std::string head = readRequest(s);
      if (head.find("\r\n\r\n") == std::string::npos) {
        if (head.empty()) ++server.hungUp;
        return;
      }
      if (size_t at = head.find("Content-Length: "); at != std::string::npos) {
        std::string body = head.substr(head.find("\r\n\r\n") + 4);
        std::string rest(std::stoul(head.substr(at + 16)) - body.size(), '\0');
        if (!rest.empty() && !base::ReadFull(ctx, s, rest)) return;
      }
      ++server.requests;
      bool closing = head.find("Connection: close") != std::string::npos;
      server.closing += closing;
      if (n > 0 && later == Later::kDropNext) return;
      std::string body = "conn=" + std::to_string(conn);
      if (!s.Write(ctx, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
        return;
      if (later == Later::kHangUp || closing) return;
    }
  };
}

// The same over HTTP/2: every stream is answered with the connection's number, and `later` says what follows.
KeepServer::Handler keep2(Later later = Later::kAnswer) {
  return [later](KeepServer& server, base::Stream& s, int conn) {
    struct State {
      KeepServer* server;
      std::string out, body;
      int answered = 0;
      Later later;
      bool leaving = false;
    } st{&server, {}, "conn=" + std::to_string(conn), 0, later};
    bool hungUp = serve2(s, st, [](nghttp2_session_callbacks* cbs) {
      nghttp2_session_callbacks_set_on_frame_recv_callback(
          cbs, [](nghttp2_session* session, const nghttp2_frame* f, void* u) -> int {
            auto* st = static_cast<State*>(u);
            if (f->hd.stream_id == 0 || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
            ++st->server->requests;
            if (st->later == Later::kDropNext && st->answered == 1) {
              st->leaving = true;
              return nghttp2_submit_goaway(session, 0, f->hd.stream_id - 2, NGHTTP2_NO_ERROR, nullptr, 0);
            }
            ++st->answered;
            st->leaving = st->later == Later::kHangUp;  // once the answer is out
            nghttp2_nv head[] = {{(uint8_t*)":status", (uint8_t*)"200", 7, 3, 0}};
            nghttp2_data_provider p{};
            p.source.ptr = &st->body;
            p.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                                 nghttp2_data_source* source, void*) -> ssize_t {
              auto* body = static_cast<std::string*>(source->ptr);
              size_t n = std::min(len, body->size());
              std::copy_n(body->data(), n, buf);
              *flags |= NGHTTP2_DATA_FLAG_EOF;
              return static_cast<ssize_t>(n);
            };
            return nghttp2_submit_response(session, f->hd.stream_id, head, 1, &p);
          });
    });
    if (hungUp) ++server.hungUp;
  };
}

ClientOptions keeping(ClientOptions o, std::chrono::milliseconds keep = 30s) {
  o.idle = {.keep = keep, .max = 2};
  return o;
}

// A connection whose reads under a short limit begin only once that limit has run out, as on a loaded machine.
class LateReads final : public base::Stream {
 public:
  explicit LateReads(base::StreamPtr inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(const Context& ctx, std::span<char> buffer) override {
    if (auto left = ctx.Remaining(); left && *left < 1s) ctx.Done().Wait();
    return inner_->Read(ctx, buffer);
  }
  base::Result<std::optional<size_t>> ReadNow(std::span<char> buffer) override { return inner_->ReadNow(buffer); }
  base::Status Write(const Context& ctx, std::string_view data) override { return inner_->Write(ctx, data); }
  base::Status CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  std::string LocalName() const override { return inner_->LocalName(); }
  std::string RemoteName() const override { return inner_->RemoteName(); }

 private:
  base::StreamPtr inner_;
};

ClientOptions lateReads(ClientOptions o) {
  o.dial = [inner = o.dial](const Context& ctx, std::string_view network,
                            std::string_view address) -> base::Result<base::StreamPtr> {
    auto conn = inner(ctx, network, address);
    if (!conn) return conn;
    return base::StreamPtr(std::make_unique<LateReads>(std::move(*conn)));
  };
  return o;
}

std::string bodyOf(const base::Result<Response>& r) { return r ? r->body : "failed: " + r.error().Message(); }

TEST(KeptConnections, CarryTheNextRequestUpToTheMostKept) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> alpn;
    const char* scheme;
    Protocol protocol;
  };
  for (const auto& c :
       std::initializer_list<Case>{{"HTTP/1.1", std::nullopt, "http", Protocol::kAuto},
                                   {"h2 over TLS", std::vector<std::string>{"h2"}, "https", Protocol::kAuto}}) {
    SCOPED_TRACE(c.name);
    KeepServer server(c.alpn ? keep2() : keep1(Later::kAnswer), c.alpn);
    auto ctx = Context::Background().WithTimeout(10s);
    Client client(keeping(options(c.protocol)));
    std::string url = server.Url(c.scheme, "/n");
    EXPECT_EQ(bodyOf(client.Do(ctx, {.url = url})), "conn=1");
    EXPECT_EQ(bodyOf(client.Do(ctx, {.method = "POST", .url = url, .body = "x"})), "conn=1");

    // Three at once: the kept one and two new; read to their ends, the first of them is closed past the most kept.
    std::vector<Response> open;
    for (int i = 0; i < 3; ++i) {
      auto r = client.Start(ctx, {.url = url});
      ASSERT_TRUE(r) << r.error().Message();
      open.push_back(std::move(*r));
    }
    EXPECT_EQ(server.connections, 3);
    for (auto& r : open) EXPECT_TRUE(ReadCapped(ctx, *r.stream, 100));
    EXPECT_TRUE(server.HungUp(1));
    EXPECT_NE(bodyOf(client.Do(ctx, {.url = url})), "conn=1");
    EXPECT_NE(bodyOf(client.Do(ctx, {.url = url})), "conn=1");
    EXPECT_EQ(server.connections, 3);

    // Another route takes none of this client's connections and keeps none of its own: over HTTP/1.1 its requests
    // ask for their connections to be closed.
    EXPECT_EQ(server.closing, 0);
    Client route = client.WithDial(loopbackDialer().AsDialFunc());
    EXPECT_EQ(bodyOf(route.Do(ctx, {.url = url})), "conn=4");
    EXPECT_EQ(bodyOf(route.Do(ctx, {.url = url})), "conn=5");
    EXPECT_EQ(server.connections, 5);
    EXPECT_EQ(server.closing, c.alpn ? 0 : 2);
  }
}

TEST(KeptConnections, AreClosedOnceTheirTimeIsUp) {
  KeepServer server(keep1(Later::kAnswer));
  Client client(keeping(options(), 200ms));
  auto ctx = Context::Background().WithTimeout(10s);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(bodyOf(client.Do(ctx, {.url = server.Url("http", "/n")})), "conn=1");
  ASSERT_TRUE(server.HungUp(1));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(bodyOf(client.Do(ctx, {.url = server.Url("http", "/n")})), "conn=2");
}

TEST(KeptConnections, OneTheServerLetGoIsNotTrustedWithARequest) {
  auto ctx = Context::Background().WithTimeout(10s);
  // Closed while idle: found so before a request is trusted to it, which a POST shows, over each protocol. The
  // check takes in what has arrived (over TLS, what that layer holds too) however late its reads would begin.
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> alpn;
    const char* scheme;
  };
  for (const auto& c : std::initializer_list<Case>{{"HTTP/1.1", std::nullopt, "http"},
                                                   {"HTTP/1.1 over TLS", std::vector<std::string>{"http/1.1"}, "https"},
                                                   {"h2 over TLS", std::vector<std::string>{"h2"}, "https"}}) {
    SCOPED_TRACE(c.name);
    bool h2 = c.alpn && c.alpn->front() == "h2";
    KeepServer server(h2 ? keep2(Later::kHangUp) : keep1(Later::kHangUp), c.alpn);
    Client client(lateReads(keeping(options())));
    std::string url = server.Url(c.scheme, "/n");
    EXPECT_EQ(bodyOf(client.Do(ctx, {.url = url})), "conn=1");
    ASSERT_TRUE(server.Ended(1));
    EXPECT_EQ(bodyOf(client.Do(ctx, {.method = "POST", .url = url, .body = "x"})), "conn=2");
  }

  {
    KeepServer server(keep1(Later::kDropNext));
    Client client(keeping(options()));
    std::string url = server.Url("http", "/n");
    EXPECT_EQ(bodyOf(client.Do(ctx, {.url = url})), "conn=1");
    EXPECT_EQ(bodyOf(client.Do(ctx, {.url = url})), "conn=2");  // a GET may go again
    EXPECT_EQ(server.connections, 2);
    // A POST that reached the server is never sent twice, even unanswered.
    int before = server.requests;
    auto post = client.Do(ctx, {.method = "POST", .url = url, .body = "x"});
    ASSERT_FALSE(post);
    EXPECT_TRUE(post.error().Is(kHeadersStage)) << post.error().Message();
    EXPECT_EQ(server.requests, before + 1);
    EXPECT_EQ(server.connections, 2);
  }

  // A stream HTTP/2 refused was not acted on: even a POST goes again.
  KeepServer h2(keep2(Later::kDropNext), std::vector<std::string>{"h2"});
  Client client(keeping(options()));
  std::string url = h2.Url("https", "/n");
  EXPECT_EQ(bodyOf(client.Do(ctx, {.method = "POST", .url = url, .body = "x"})), "conn=1");
  EXPECT_EQ(bodyOf(client.Do(ctx, {.method = "POST", .url = url, .body = "x"})), "conn=2");
  EXPECT_EQ(h2.requests, 3);
}

// Dropping closes the kept connections at once, of every copy, and one still carrying a request is not kept when
// its answer ends: the next request dials anew.
TEST(KeptConnections, DroppedOnesAreClosedAndTheNextRequestDialsAnew) {
  KeepServer server(keep1(Later::kAnswer));
  Client client(keeping(options()));
  auto ctx = Context::Background().WithTimeout(10s);
  std::string url = server.Url("http", "/n");
  EXPECT_EQ(bodyOf(client.Do(ctx, {.url = url})), "conn=1");
  auto busy = client.Start(ctx, {.url = url});
  ASSERT_TRUE(busy) << busy.error().Message();
  EXPECT_EQ(bodyOf(client.Do(ctx, {.url = url})), "conn=2");

  Client(client).DropIdle();
  EXPECT_TRUE(server.HungUp(1));
  EXPECT_EQ(ReadCapped(ctx, *busy->stream, 100).value_or("failed"), "conn=1");
  EXPECT_TRUE(server.HungUp(2));
  EXPECT_EQ(bodyOf(client.Do(ctx, {.url = url})), "conn=3");
  EXPECT_EQ(server.connections, 3);
}

// How an HTTP/2 answer of Content-Length 100 stops after its first five bytes, "hello".
enum class Stop2 {
  kReset,     // RST_STREAM(NO_ERROR) before any END_STREAM
  kEndShort,  // END_STREAM on the fifth byte
  kHangUp,    // the connection closed
};

// Answers every stream on the connection so, and keeps the connection for the next one unless it hung up.
KeepServer::Handler cut2(Stop2 stop) {
  return [stop](KeepServer& server, base::Stream& s, int) {
    struct State {
      std::string out;
      Stop2 stop;
      std::map<int32_t, bool> sent;  // by stream: its five bytes are out
      bool leaving = false;
    } st{{}, stop};
    serve2(s, st, [](nghttp2_session_callbacks* cbs) {
      nghttp2_session_callbacks_set_on_frame_recv_callback(
          cbs, [](nghttp2_session* session, const nghttp2_frame* f, void*) -> int {
            if (f->hd.stream_id == 0 || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
            nghttp2_nv head[] = {{(uint8_t*)":status", (uint8_t*)"200", 7, 3, 0},
                                 {(uint8_t*)"content-length", (uint8_t*)"100", 14, 3, 0}};
            nghttp2_data_provider p{};
            p.read_callback = [](nghttp2_session* session, int32_t id, uint8_t* buf, size_t, uint32_t* flags,
                                 nghttp2_data_source*, void* u) -> ssize_t {
              auto* st = static_cast<State*>(u);
              if (!std::exchange(st->sent[id], true)) {
                std::copy_n("hello", 5, buf);
                if (st->stop == Stop2::kEndShort) *flags |= NGHTTP2_DATA_FLAG_EOF;
                return 5;
              }
              if (st->stop == Stop2::kHangUp) st->leaving = true;
              if (st->stop == Stop2::kReset) nghttp2_submit_rst_stream(session, 0, id, NGHTTP2_NO_ERROR);
              return NGHTTP2_ERR_DEFERRED;
            };
            return nghttp2_submit_response(session, f->hd.stream_id, head, 2, &p);
          });
    });
    ++server.ended;
  };
}

// An HTTP/2 body is whole only at END_STREAM, and at its Content-Length: an early reset, even one that says NO_ERROR,
// a short end and a lost connection each fail the read, and the connection carries no further request.
TEST(Http2, ABodyCutShortIsAFailedReadAndItsConnectionIsNotKept) {
  struct Case {
    const char* name;
    Stop2 stop;
    const base::ErrorKind& kind;
  };
  for (const auto& c : std::initializer_list<Case>{{"reset with NO_ERROR", Stop2::kReset, kStreamReset},
                                                   {"short end", Stop2::kEndShort, kStreamReset},
                                                   {"hang-up", Stop2::kHangUp, kBodyStage}}) {
    SCOPED_TRACE(c.name);
    KeepServer server(cut2(c.stop), std::vector<std::string>{"h2"});
    Client client(keeping(options()));
    auto ctx = Context::Background().WithTimeout(10s);
    std::string url = server.Url("https", "/n");
    auto r = client.Do(ctx, {.url = url});
    ASSERT_FALSE(r) << r->status << " " << r->body;
    EXPECT_TRUE(r.error().Is(kBodyStage)) << r.error().Message();
    EXPECT_TRUE(r.error().Is(c.kind)) << r.error().Message();
    EXPECT_EQ(BytesReadOf(r.error()), 5u);

    auto started = client.Start(ctx, {.url = url});
    ASSERT_TRUE(started) << started.error().Message();
    auto capped = ReadCapped(ctx, *started->stream, 1 << 20);
    EXPECT_FALSE(capped) << *capped;
    EXPECT_EQ(server.connections, 2);
  }
}

}  // namespace
}  // namespace http
