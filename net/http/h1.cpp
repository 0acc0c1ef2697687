// HTTP/1.1 on a stream: Beast's serializer writes the request, Beast's parser reads the response as it arrives. A
// connection kept for more requests carries them one after another.
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "net/http/exchange.hpp"

namespace http::wire {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

constexpr size_t kChunk = 16 * 1024;

std::string serialize(const Target& target, const Request& request, bool kept) {
  bhttp::request<bhttp::string_body> msg;
  msg.method_string(request.method);
  msg.target(target.path);
  msg.version(11);
  msg.set(bhttp::field::host, target.authority);
  for (const auto& [name, value] : request.headers.fields()) msg.insert(name, value);
  if (!kept) msg.set(bhttp::field::connection, "close");
  msg.body() = request.body;
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH")
    msg.prepare_payload();
  bhttp::request_serializer<bhttp::string_body> sr{msg};
  std::string out;
  error_code ec;
  do {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  } while (!ec && !sr.is_done());
  return out;
}

// Beast's parser with our own storage: header fields into Headers in order, then trailers, body bytes into a
// pending buffer that the reader drains.
class Parser final : public bhttp::basic_parser<false> {
 public:
  int status = 0;
  Headers headers;
  Headers trailers;
  std::string pending;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, error_code&) override { status = code; }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    (headerDone_ ? trailers : headers).Add(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    pending.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    pending.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  bool headerDone_ = false;
};

class Http1Exchange final : public Exchange {
 public:
  Http1Exchange(base::StreamPtr conn, const Limits& limits, bool kept)
      : conn_(std::move(conn)), limits_(limits), kept_(kept) {}

  base::Status Next(const base::Context& ctx, const base::Context& headersCtx, const Target& target,
                    const Request& request) override {
    head_ = request.method == "HEAD";
    fresh();
    answered_ = false;
    if (auto w = conn_->Write(ctx, serialize(target, request, kept_)); !w)
      return base::Wrap("отправка запроса", w.error(), kSendStage);
    if (auto h = readHeaders(headersCtx); !h) return base::Wrap("заголовки ответа", h.error(), kHeadersStage);
    return base::Ok();
  }

  base::Result<size_t> ReadBody(const base::Context& ctx, std::span<char> buffer) override {
    while (parser_->pending.empty()) {
      if (parser_->is_done()) return size_t{0};
      if (auto s = step(ctx); !s) return base::Fail(s.error());
    }
    size_t n = std::min(buffer.size(), parser_->pending.size());
    std::copy_n(parser_->pending.data(), n, buffer.data());
    parser_->pending.erase(0, n);
    return n;
  }

  const Headers& Trailers() const override { return parser_->trailers; }
  void Close() override { conn_->Close(); }

  // The response was read to its end with nothing after it, and neither end asked to close.
  bool Reusable() const override {
    return kept_ && parser_->is_done() && parser_->keep_alive() && parser_->pending.empty() && buf_.empty() &&
           status != 101;
  }

  // An idle HTTP/1.1 connection has nothing to say: any byte, like its end, means it is done.
  bool StillOpen() override {
    char one;
    auto n = conn_->ReadNow(std::span<char>(&one, 1));
    return n && !*n;
  }

  bool Unanswered() const override { return !answered_; }
  bool Refused() const override { return false; }

 private:
  base::Status readHeaders(const base::Context& ctx) {
    while (true) {
      while (!parser_->is_header_done()) {
        if (auto s = step(ctx); !s) return s;
      }
      // An interim answer (100 Continue, 103 Early Hints) has no body; the final one follows on the same stream.
      if (parser_->status >= 200 || parser_->status == 101) break;
      fresh();
    }
    status = parser_->status;
    headers = std::move(parser_->headers);
    return base::Ok();
  }

  // Parses what is buffered; reads more when the parser needs it.
  base::Status step(const base::Context& ctx) {
    if (!buf_.empty()) {
      error_code ec;
      size_t used = parser_->put(boost::asio::buffer(buf_.data(), buf_.size()), ec);
      buf_.erase(0, used);
      if (ec && ec != bhttp::error::need_more) return base::Fail(protocolError(ec));
      if (used > 0) return base::Ok();
      // Past the head the parser waits for whole chunk-size lines and a whole trailer section: those are bounded
      // as the head is, or a peer that never ends one would have us hold all it sends.
      if (parser_->is_header_done() && buf_.size() >= limits_.maxHeaderBytes)
        return base::Fail("строка размера куска или поля после тела длиннее предела", base::errc::kProtocol);
    }
    char chunk[kChunk];
    auto n = conn_->Read(ctx, chunk);
    if (!n) {
      if (!n.error().Is(base::errc::kEof)) return base::Fail(n.error());
      // A peer that closes before its first byte sent no response at all; the parser would take that for a whole
      // message and the reader would ask again for ever.
      if (!parser_->got_some()) return base::Fail(n.error().Wrap("ответ оборван"));
      error_code ec;
      parser_->put_eof(ec);
      if (ec) return base::Fail(n.error().Wrap("ответ оборван"));
      return base::Ok();
    }
    answered_ = true;
    buf_.append(chunk, *n);
    return base::Ok();
  }

  static base::Error protocolError(const error_code& ec) {
    if (ec == bhttp::error::header_limit) return base::Error("заголовки ответа слишком велики", base::errc::kTooLarge);
    return base::Error("ответ HTTP/1.1 не разобран: " + ec.message(), base::errc::kProtocol);
  }

  void fresh() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
    parser_->body_limit(boost::none);  // the cap is on decoded bytes, counted above
    parser_->eager(true);
    if (head_) parser_->skip(true);
  }

  base::StreamPtr conn_;
  Limits limits_;
  bool kept_;
  bool head_ = false;
  bool answered_ = false;
  std::optional<Parser> parser_;
  std::string buf_;
};

}  // namespace

base::Result<std::unique_ptr<Exchange>> Http1(const base::Context& ctx, const base::Context& headersCtx,
                                              base::StreamPtr conn, const Target& target, const Request& request,
                                              const Limits& limits, bool kept) {
  auto exchange = std::make_unique<Http1Exchange>(std::move(conn), limits, kept);
  if (auto s = exchange->Next(ctx, headersCtx, target, request); !s) return base::Fail(s.error());
  return std::unique_ptr<Exchange>(std::move(exchange));
}

}  // namespace http::wire
