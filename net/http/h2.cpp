// HTTP/2 for one request at a time on a connection, driven by nghttp2 on the calling thread: whatever the session
// has to say is flushed after each step, and the transport is read only when the caller needs more.
#include <nghttp2/nghttp2.h>

#include "base/text/number.hpp"
#include "net/http/exchange.hpp"

namespace http::wire {
namespace {

constexpr size_t kChunk = 16 * 1024;
// How long an idle session may take to answer what its peer sent meanwhile (a settings or ping acknowledgement).
constexpr auto kAnswerWait = std::chrono::seconds(1);

// Such fields describe a single HTTP/1.1 connection and are not allowed in HTTP/2; "host" goes
// because `:authority` already carries it. Case is folded, so a caller's "Keep-Alive" matches too.
bool connectionSpecific(std::string_view name) {
  for (std::string_view bad : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host"})
    if (EqualFold(name, bad)) return true;
  return false;
}

// The entry only points at the two strings. With NGHTTP2_NV_FLAG_NONE nghttp2 copies them at
// submission, so they must stay alive and unmoved until then.
nghttp2_nv field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// One nghttp2 session serves successive requests, one stream each. The callbacks run inside
// nghttp2_session_send and nghttp2_session_mem_recv on the calling thread and leave their findings
// in these members, which Next and ReadBody check after each pump. Frames of streams other than
// `streamId_` are ignored.
class Http2Exchange final : public Exchange {
 public:
  Http2Exchange(base::StreamPtr conn, const Limits& limits) : conn_(std::move(conn)), limits_(limits) {}
  ~Http2Exchange() override {
    if (session_) nghttp2_session_del(session_);
  }

  base::Status Begin(const base::Context& ctx, const base::Context& headersCtx, const Target& target,
                     const Request& request) {
    // Once per connection and before any request: it makes the session and queues the SETTINGS
    // frame, which leaves in the same write as the first request.
    if (auto s = open(); !s) return s;
    return Next(ctx, headersCtx, target, request);
  }

  base::Status Next(const base::Context& ctx, const base::Context& headersCtx, const Target& target,
                    const Request& request) override {
    startRequest();
    if (auto s = submit(target, request); !s) return s;
    // Flow control may hold back part of the body. On a new connection the window is 65,535 bytes,
    // so a 100,000-byte body leaves 34,465 that go out from later pumps, as the peer's window
    // updates arrive.
    if (auto s = flush(ctx); !s) return failed(s.error().Wrap("отправка запроса", kSendStage));
    // A short answer can bring its headers and its close in one read. `headersDone_` is tested
    // first, so such an answer succeeds, and `closed_` counts as a failure only while the headers
    // are missing.
    while (!headersDone_) {
      if (closed_) return base::Fail(closedError().Wrap("заголовки ответа", kHeadersStage));
      if (auto s = pump(headersCtx); !s) return failed(s.error().Wrap("заголовки ответа", kHeadersStage));
    }
    return base::Ok();
  }

  base::Result<size_t> ReadBody(const base::Context& ctx, std::span<char> buffer) override {
    // Bytes already received are handed out before the close is looked at: if five bytes come and
    // then a reset, one call returns 5 and the next one fails.
    while (pending_.empty()) {
      if (closed_) {
        if (!whole()) return base::Fail(closedError());
        return size_t{0};
      }
      if (auto s = pump(ctx); !s) return failed(s.error());
    }
    size_t n = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.data(), n, buffer.data());
    pending_.erase(0, n);
    return n;
  }

  const Headers& Trailers() const override { return trailers_; }
  void Close() override { conn_->Close(); }

  // The stream ended cleanly, the transport is whole and the peer still takes new streams (no GOAWAY).
  bool Reusable() const override {
    // `broken_` is needed beside `whole()`: a read may complete the answer and the flush after it
    // still fail. The last check turns zero after a GOAWAY or when stream ids have run out.
    return closed_ && whole() && pending_.empty() && !broken_ && nghttp2_session_check_request_allowed(session_) != 0;
  }

  // An idle session may have been sent settings, pings or a GOAWAY: they are taken in and answered.
  bool StillOpen() override {
    // Each pass asks Reusable again, so a GOAWAY just taken in ends the loop with false. Eight
    // reads of 16 KiB bound the work at 128 KiB; a peer still sending after that is given up.
    for (int reads = 0; reads < 8 && Reusable(); ++reads) {
      char chunk[kChunk];
      auto n = conn_->ReadNow(chunk);
      if (!n) return false;
      // Nothing more is waiting, so everything that arrived has been taken in and answered.
      if (!*n) return true;
      ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(chunk), **n);
      if (used < 0 || !flush(base::Context::Background().WithTimeout(kAnswerWait))) return false;
    }
    return false;
  }

  bool Unanswered() const override { return !answered_; }
  // nghttp2 also closes streams above a GOAWAY's last stream id with this code: if stream 3 is
  // open and the GOAWAY names 1, stream 3 counts as refused.
  bool Refused() const override { return closed_ && closeCode_ == NGHTTP2_REFUSED_STREAM && !answered_; }

 private:
  // The answer came whole: the peer ended its side of the stream (nghttp2 has held the body to its content-length
  // then) and closed it without an error. A reset, even one saying NO_ERROR, before that end cuts the body short.
  bool whole() const { return ended_ && closeCode_ == NGHTTP2_NO_ERROR; }

  // A failure of the transport ends the session for every later request.
  tl::unexpected<base::Error> failed(base::Error error) {
    broken_ = true;
    return base::Fail(std::move(error));
  }

  // Clears what belongs to one stream. `session_`, `out_` and `broken_` belong to the connection
  // and are left alone, so a broken connection stays broken.
  void startRequest() {
    status = 0;
    headers = Headers();
    streamId_ = -1;
    body_.clear();
    bodySent_ = 0;
    pending_.clear();
    trailers_ = Headers();
    headerBytes_ = 0;
    headersDone_ = false;
    tooLarge_ = false;
    closed_ = false;
    ended_ = false;
    closeCode_ = NGHTTP2_NO_ERROR;
    answered_ = false;
  }

  base::Status open() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, onSend);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
    // The session keeps `this` for its callbacks, so the object must not move while the session
    // lives. The callback table is copied, which is why it can be deleted right after.
    int rc = nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rc != 0) return base::Fail(std::string("nghttp2: ") + nghttp2_strerror(rc), base::errc::kIo);
    // With push disabled the peer may not open streams of its own. The header size is only advice
    // to the peer; onHeader enforces it.
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(limits_.maxHeaderBytes)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    return base::Ok();
  }

  base::Status submit(const Target& target, const Request& request) {
    // HTTP/2 requires the pseudo-header fields to come before the ordinary ones.
    std::vector<std::pair<std::string, std::string>> fields = {{":method", request.method},
                                                               {":scheme", target.scheme},
                                                               {":authority", target.authority},
                                                               {":path", target.path}};
    for (const auto& [name, value] : request.headers.fields())
      if (!connectionSpecific(name)) fields.emplace_back(AsciiLower(name), value);
    if (!request.body.empty() && !request.headers.Has("Content-Length"))
      fields.emplace_back("content-length", std::to_string(request.body.size()));
    // Built only once `fields` is complete: the entries point into its strings, which another
    // emplace_back could move.
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [name, value] : fields) nva.push_back(field(name, value));
    // A copy, because nghttp2 may still be asking for body bytes after Next has returned, when an
    // answer comes early.
    body_ = request.body;
    nghttp2_data_provider provider{};
    provider.read_callback = onReadBody;
    // Without a provider the HEADERS frame itself ends the request. An empty POST or PUT gets one
    // and ends with an empty DATA frame.
    bool hasBody = !body_.empty() || request.method == "POST" || request.method == "PUT";
    streamId_ = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), hasBody ? &provider : nullptr, this);
    if (streamId_ < 0) return base::Fail(std::string("nghttp2: ") + nghttp2_strerror(streamId_), base::errc::kInvalid);
    return base::Ok();
  }

  // Sends everything the session has queued.
  base::Status flush(const base::Context& ctx) {
    if (int rc = nghttp2_session_send(session_); rc != 0)
      return base::Fail(std::string("nghttp2: ") + nghttp2_strerror(rc), base::errc::kProtocol);
    if (out_.empty()) return base::Ok();
    // Taken out before the write, so a failed write can't be resumed: Next and ReadBody then mark
    // the connection broken, and StillOpen returns false.
    std::string out = std::move(out_);
    out_.clear();
    return conn_->Write(ctx, out);
  }

  // Reads once from the transport, lets the session take it in, and sends its answers.
  base::Status pump(const base::Context& ctx) {
    char chunk[kChunk];
    auto n = conn_->Read(ctx, chunk);
    if (!n) {
      if (n.error().Is(base::errc::kEof)) return base::Fail(n.error().Wrap("соединение HTTP/2 оборвано"));
      return base::Fail(n.error());
    }
    // The callbacks run within this call. None of them pauses the session, so a result that isn't
    // negative means the whole chunk was consumed.
    ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(chunk), *n);
    if (used < 0)
      return base::Fail(std::string("HTTP/2 не разобран: ") + nghttp2_strerror(static_cast<int>(used)),
                        base::errc::kProtocol);
    if (tooLarge_) return base::Fail("заголовки ответа слишком велики", base::errc::kTooLarge);
    return flush(ctx);
  }

  base::Error closedError() const {
    if (tooLarge_) return base::Error("заголовки ответа слишком велики", base::errc::kTooLarge);
    if (closeCode_ == NGHTTP2_NO_ERROR) return base::Error("поток HTTP/2 закрыт до конца ответа", kStreamReset);
    return base::Error(std::string("поток HTTP/2 сброшен: ") + nghttp2_http2_strerror(closeCode_) + " (" +
                           std::to_string(closeCode_) + ")",
                       kStreamReset);
  }

  static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    static_cast<Http2Exchange*>(user)->out_.append(reinterpret_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLen,
                      const uint8_t* value, size_t valueLen, uint8_t, void* user) {
    auto* self = static_cast<Http2Exchange*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != self->streamId_) return 0;
    self->answered_ = true;
    std::string n(reinterpret_cast<const char*>(name), nameLen), v(reinterpret_cast<const char*>(value), valueLen);
    // HTTP/2 counts 32 bytes of overhead per field: ":status" with "200" costs 7 + 3 + 32 = 42.
    // Trailers add to the final head's total, so both share one limit.
    self->headerBytes_ += nameLen + valueLen + 32;
    if (self->headerBytes_ > self->limits_.maxHeaderBytes) {
      self->tooLarge_ = true;
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    if (self->headersDone_) {
      self->trailers_.Add(std::move(n), std::move(v));
    } else if (n == ":status") {
      self->status = text::ParseInt<int>(v).value_or(0);  // nghttp2 has checked its three digits
    } else if (!n.starts_with(":")) {
      self->headers.Add(std::move(n), std::move(v));
    }
    return 0;
  }

  // Runs after onHeader has seen the whole block, so `headersDone_` separates the head's fields
  // from trailers. A 100 leaves it false and drops its fields, and the next block overwrites
  // `status`.
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Exchange*>(user);
    bool carries = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
    if (carries && frame->hd.stream_id == self->streamId_ && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      self->ended_ = true;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == self->streamId_ && !self->headersDone_) {
      if (self->status >= 200) {
        self->headersDone_ = true;
      } else {  // an interim response: the final one follows
        self->headers = Headers();
        self->headerBytes_ = 0;
      }
    }
    return 0;
  }

  // Holds at most one read's worth: Next stops pumping once the headers are in, and ReadBody pumps
  // only when `pending_` is empty.
  static int onData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t length, void* user) {
    auto* self = static_cast<Http2Exchange*>(user);
    if (stream != self->streamId_) return 0;
    self->answered_ = true;
    self->pending_.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  // Without a reset, nghttp2 reports the close only when both sides have ended, so an answer that
  // finishes before our body is sent leaves `closed_` false.
  static int onClose(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
    auto* self = static_cast<Http2Exchange*>(user);
    if (stream != self->streamId_) return 0;
    self->closed_ = true;
    self->closeCode_ = code;
    return 0;
  }

  static ssize_t onReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
    auto* self = static_cast<Http2Exchange*>(user);
    // With `length` at 16,384 a 40,000-byte body goes as 16,384, 16,384 and 7,232, the last with
    // the EOF flag. An empty body sets the flag on the first call.
    size_t n = std::min(length, self->body_.size() - self->bodySent_);
    std::copy_n(self->body_.data() + self->bodySent_, n, buf);
    self->bodySent_ += n;
    if (self->bodySent_ == self->body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  base::StreamPtr conn_;
  Limits limits_;
  nghttp2_session* session_ = nullptr;
  int32_t streamId_ = -1;
  std::string out_;
  std::string body_;
  size_t bodySent_ = 0;
  std::string pending_;
  Headers trailers_;
  size_t headerBytes_ = 0;
  bool headersDone_ = false;
  bool tooLarge_ = false;
  bool closed_ = false;
  bool ended_ = false;  // the peer's END_STREAM on the current stream
  // Means something only once `closed_` is set; until then it holds the NO_ERROR it was reset to.
  uint32_t closeCode_ = NGHTTP2_NO_ERROR;
  bool answered_ = false;
  bool broken_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Exchange>> Http2(const base::Context& ctx, const base::Context& headersCtx,
                                              base::StreamPtr conn, const Target& target, const Request& request,
                                              const Limits& limits) {
  auto exchange = std::make_unique<Http2Exchange>(std::move(conn), limits);
  // A failed first request destroys the exchange here, so Refused and Unanswered can be asked only
  // after a later Next.
  if (auto s = exchange->Begin(ctx, headersCtx, target, request); !s) return base::Fail(s.error());
  return std::unique_ptr<Exchange>(std::move(exchange));
}

}  // namespace http::wire
