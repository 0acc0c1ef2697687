// TLS connections over any Stream. OpenSSL works on two memory buffers; this file moves bytes between them and the
// transport, outside OpenSSL's lock, so that a reader blocked on the transport never holds up a writer.
#include <algorithm>
#include <mutex>

#include "net/tls/openssl.hpp"
#include "net/tls/tls.hpp"

namespace tls {
namespace {

// 16 KiB is the most plain data one TLS record can hold, so each SSL_write_ex in Write makes at
// most one record of data.
constexpr size_t kChunk = 16 * 1024;
// failure() writes this prefix and AlertCode() looks for it to get the number back, so both must
// go on using the one constant.
constexpr std::string_view kAlertPrefix = "получено предупреждение TLS ";

// ALPN's wire form: each protocol prefixed by its length.
std::string alpnWire(const std::vector<std::string>& protocols) {
  // {"h2", "http/1.1"} becomes the byte 2, "h2", the byte 8, "http/1.1": 12 bytes in all.
  std::string wire;
  for (const auto& p : protocols) {
    // The length has a single byte and may not be 0, so a name that does not fit is left out
    // without an error.
    if (p.empty() || p.size() > 255) continue;
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

// The verify error that, set on the store, makes OpenSSL send the fitting alert.
int x509ErrorFor(const base::Error& e) {
  // The first two lead to the unknown_ca and certificate_expired alerts; an error of no listed
  // kind falls to the general code at the end.
  if (e.Is(kUnknownIssuer)) return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  if (e.Is(kBadTime)) return X509_V_ERR_CERT_HAS_EXPIRED;
  if (e.Is(kWrongName)) return X509_V_ERR_HOSTNAME_MISMATCH;
  return X509_V_ERR_APPLICATION_VERIFICATION;
}

// Bytes from the transport go through feed into in_, and take reads them out as plain data. What
// OpenSSL wants to send gathers in out_, and flush carries it away. Calls into OpenSSL that can
// leave such bytes are therefore followed by a flush, except in ReadNow. Where both locks are
// needed, writeMu_ is taken before sslMu_, and sslMu_ is not held across a transport call.
class TlsConn final : public Conn {
 public:
  TlsConn(base::StreamPtr transport, ossl::SslCtxPtr ctx, Verify verify, VerifyOptions options)
      : transport_(std::move(transport)),
        sslCtx_(std::move(ctx)),
        ssl_(SSL_new(sslCtx_.get())),
        verify_(verify),
        verifyOptions_(std::move(options)) {
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);  // an empty buffer means "wait for more", not the end
    // ssl_ takes over both buffers and frees them; in_ and out_ remain as plain pointers for feed
    // and flush.
    SSL_set_bio(ssl_.get(), in, out);
    in_ = in;
    out_ = out;
    // The static callbacks find their object through this pointer, so the object must stay at one
    // address; Client and Server keep it in a unique_ptr.
    SSL_set_app_data(ssl_.get(), this);
  }

  SSL* ssl() { return ssl_.get(); }

  // Call it before Handshake, during which OnAlpn reads both values.
  void SetServerAlpn(std::string wire, bool require) {
    serverAlpn_ = std::move(wire);
    requireAlpn_ = require;
  }

  base::Status Handshake(const base::Context& ctx) {
    handshaking_ = true;
    while (true) {
      int rc, err;
      {
        std::lock_guard lock(sslMu_);
        rc = SSL_do_handshake(ssl_.get());
        // SSL_get_error looks at the state that the last call left behind, so it must follow under
        // the same lock and on the same thread.
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
      }
      auto flushed = flush(ctx);  // also carries our alert to the peer when the handshake failed
      // OpenSSL may be finished while its last message is still to be sent, so a failed flush
      // fails the handshake too.
      if (rc == 1) {
        if (!flushed) return flushed;
        break;
      }
      // Checked before the flush result: OpenSSL's reason for refusing tells more than a transport
      // that broke while the alert was being sent.
      if (err != SSL_ERROR_WANT_READ) return base::Fail(failure());
      if (!flushed) return base::Fail(transportFailure(flushed.error()));
      if (auto r = fill(ctx); !r) return base::Fail(transportFailure(r.error()));
    }
    // From here on feed stops recording the first bytes.
    handshaking_ = false;
    // OnVerify normally fills the chain. If it did not run, the chain is taken from the session,
    // and stays empty when the peer sent no certificate.
    if (chain_.empty()) collectChain(SSL_get_peer_cert_chain(ssl_.get()), nullptr);
    return base::Ok();
  }

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override {
    // An end of the stream does not come back as 0: take reports the peer's closing message as a
    // kEof error.
    if (buffer.empty()) return size_t{0};
    while (true) {
      // OpenSSL is asked before the transport, because one transport read may have brought several
      // records. Waiting for more first could block while data is ready.
      auto got = take(buffer);
      auto flushed = flush(ctx);  // a read may owe the peer an answer (a key update)
      if (!got) return base::Fail(got.error());
      // Data in hand is returned even if the flush failed.
      if (*got) return **got;
      if (!flushed) return base::Fail(flushed.error());
      if (auto r = fill(ctx); !r) return base::Fail(r.error());
    }
  }

  // What OpenSSL holds comes first, then what the transport has; an answer owed to the peer leaves with the next
  // write.
  base::Result<std::optional<size_t>> ReadNow(std::span<char> buffer) override {
    if (buffer.empty()) return std::optional<size_t>{0};
    while (true) {
      // Part of a record yields no plain bytes, so the loop goes on feeding until a record is
      // complete or the transport has nothing more.
      auto got = take(buffer);
      if (!got || *got) return got;
      char buf[kChunk];
      auto n = transport_->ReadNow(buf);
      // An error and an empty answer both pass to the caller as they are.
      if (!n || !*n) return n;
      feed(std::string_view(buf, **n));
    }
  }

  base::Status Write(const base::Context& ctx, std::string_view data) override {
    while (!data.empty()) {
      size_t written = 0;
      int rc;
      {
        std::lock_guard lock(sslMu_);
        // 40000 bytes go as 16384, 16384 and 7232. The lock is free between the pieces, so a
        // reader gets its turn during a long write.
        rc = SSL_write_ex(ssl_.get(), data.data(), std::min(data.size(), kChunk), &written);
      }
      if (rc != 1) return base::Fail(failure());
      // Flushing after each piece keeps out_ from growing with the size of the data. An error here
      // or above may come after earlier pieces have gone out.
      if (auto f = flush(ctx); !f) return f;
      data.remove_prefix(written);
    }
    return base::Ok();
  }

  base::Status CloseWrite() override {
    {
      std::lock_guard lock(sslMu_);
      SSL_shutdown(ssl_.get());  // our close_notify; reading goes on
    }
    // The closing message must leave before the transport's sending side is shut, or the peer
    // would see a bare end. The background context sets no time limit on this.
    if (auto f = flush(base::Context::Background()); !f) return f;
    return transport_->CloseWrite();
  }

  // Closes the transport at once, without sending a close_notify; CloseWrite is the orderly end.
  void Close() override { transport_->Close(); }
  std::string LocalName() const override { return transport_->LocalName(); }
  std::string RemoteName() const override { return transport_->RemoteName(); }

  // Empty when no protocol was agreed.
  std::string Alpn() const override {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_.get(), &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }
  std::string Version() const override { return SSL_get_version(ssl_.get()); }
  const std::vector<std::string>& PeerChain() const override { return chain_; }
  const base::Status& Verification() const override { return verification_; }

  // OpenSSL's certificate step, during the handshake: our own check, by the system or the given roots.
  static int OnVerify(X509_STORE_CTX* store, void*) {
    // Runs inside SSL_do_handshake while Handshake holds sslMu_, so neither this nor what it calls
    // may take that lock again.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = static_cast<TlsConn*>(SSL_get_app_data(ssl));
    // Collected before the mode is looked at, so PeerChain has the certificates even when they are
    // not checked.
    self->collectChain(X509_STORE_CTX_get0_untrusted(store), X509_STORE_CTX_get0_cert(store));
    if (self->verify_ == Verify::kNone) return 1;
    self->verification_ = VerifyChain(self->chain_, self->verifyOptions_);
    // With kAfterHandshake a bad chain does not stop the handshake; the caller must look at
    // Verification() before relying on the peer.
    if (self->verification_ || self->verify_ == Verify::kAfterHandshake) return 1;
    // Kept so that failure() can return this error instead of OpenSSL's general one.
    self->verifyError_ = self->verification_.error();
    X509_STORE_CTX_set_error(store, x509ErrorFor(self->verification_.error()));
    return 0;
  }

  static void OnInfo(const SSL* ssl, int where, int ret) {
    // ret holds the level in its high byte and the alert in its low one: 0x0228 is level 2, fatal,
    // and alert 40. Warnings are passed over, so an ordinary close_notify does not count as a
    // failure.
    if (!(where & SSL_CB_READ_ALERT) || (ret >> 8) != SSL3_AL_FATAL) return;
    static_cast<TlsConn*>(SSL_get_app_data(ssl))->alert_ = ret & 0xff;
  }

  static int OnAlpn(SSL* ssl, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen,
                    void*) {
    auto* self = static_cast<TlsConn*>(SSL_get_app_data(ssl));
    unsigned char* chosen = nullptr;
    const auto* ours = reinterpret_cast<const unsigned char*>(self->serverAlpn_.data());
    // Our list comes first, so our order decides: with "h2", "http/1.1" here and "http/1.1", "h2"
    // from the client, the choice is "h2".
    if (SSL_select_next_proto(&chosen, outLen, ours, static_cast<unsigned>(self->serverAlpn_.size()), in, inLen) ==
        OPENSSL_NPN_NEGOTIATED) {
      *out = chosen;
      return SSL_TLSEXT_ERR_OK;
    }
    // With nothing in common, the handshake either ends with an alert or goes on as if ALPN had
    // not been offered.
    return self->requireAlpn_ ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
  }

 private:
  void collectChain(STACK_OF(X509) * peers, X509* leaf) {
    // The leaf goes first, followed by the others in the peer's order. OpenSSL's list may hold the
    // leaf as well, so an equal certificate is skipped below.
    chain_.clear();
    if (leaf) chain_.push_back(ossl::ToDer(leaf));
    for (int i = 0; peers && i < sk_X509_num(peers); ++i) {
      X509* c = sk_X509_value(peers, i);
      if (leaf && X509_cmp(c, leaf) == 0) continue;
      chain_.push_back(ossl::ToDer(c));
    }
  }

  // Sends what OpenSSL has queued. One writer at a time, in queue order.
  base::Status flush(const base::Context& ctx) {
    // Held from taking the bytes out of out_ until the transport has them. Otherwise two threads
    // could send their records in swapped order, and the peer could not decrypt them.
    std::lock_guard writing(writeMu_);
    char buf[kChunk];
    while (true) {
      int n;
      {
        std::lock_guard lock(sslMu_);
        n = BIO_read(out_, buf, sizeof buf);
      }
      // An empty memory buffer answers with no bytes, which ends the loop.
      if (n <= 0) return base::Ok();
      // The bytes have already left out_, so after a failed write they are lost and the TLS stream
      // cannot be continued.
      if (auto w = transport_->Write(ctx, std::string_view(buf, static_cast<size_t>(n))); !w) return w;
    }
  }

  // One read of the plain bytes OpenSSL holds: nothing when it needs more from the transport.
  base::Result<std::optional<size_t>> take(std::span<char> buffer) {
    size_t got = 0;
    int rc, err;
    {
      std::lock_guard lock(sslMu_);
      rc = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got);
      err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
    }
    if (rc == 1) return std::optional<size_t>{got};
    // The peer's close_notify, an orderly end, as opposed to a transport that just stops.
    if (err == SSL_ERROR_ZERO_RETURN) return base::Fail("TLS закрыт другой стороной", base::errc::kEof);
    if (err != SSL_ERROR_WANT_READ) return base::Fail(failure());
    return std::optional<size_t>{};
  }

  // Feeds OpenSSL what the transport has.
  base::Status fill(const base::Context& ctx) {
    char buf[kChunk];
    // No lock is held while this waits, so writers can go on.
    auto n = transport_->Read(ctx, buf);
    if (!n) return base::Fail(n.error());
    feed(std::string_view(buf, *n));
    return base::Ok();
  }

  void feed(std::string_view bytes) {
    // Five bytes are enough to recognise "HTTP/", and they may come in pieces: after "HT", the
    // next "TP/1.1" adds only "TP/".
    if (handshaking_ && firstBytes_.size() < 5) firstBytes_.append(bytes.substr(0, 5 - firstBytes_.size()));
    std::lock_guard lock(sslMu_);
    // A memory buffer grows as needed, so it takes the whole piece at once.
    BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
  }

  bool plainHttp() const { return std::string_view(firstBytes_).starts_with("HTTP/"); }

  // What OpenSSL refused, classified.
  base::Error failure() {
    // The order goes from the most exact reason to the least: our own certificate check, a plain
    // HTTP answer, the peer's alert, then whatever OpenSSL has queued.
    if (verifyError_) return *verifyError_;
    if (plainHttp()) {
      // OpenSSL's error queue belongs to the thread. Entries left there could mislead
      // SSL_get_error for another connection served by the same thread.
      ERR_clear_error();
      return base::Error("сервер ответил открытым HTTP, а не TLS", kPlainHttp);
    }
    if (alert_) {
      ERR_clear_error();
      return base::Error(
          std::string(kAlertPrefix) + std::to_string(*alert_) + " (" + SSL_alert_desc_string_long(*alert_) + ")",
          kAlert);
    }
    return ossl::Failure("TLS", kHandshake);
  }

  // A transport error during the handshake keeps its kind; a plain HTTP answer followed by a close is still that.
  base::Error transportFailure(const base::Error& e) {
    // The server may answer in plain HTTP and close before OpenSSL has refused the bytes, so the
    // first bytes are checked here too.
    if (plainHttp()) return base::Error("сервер ответил открытым HTTP, а не TLS", kPlainHttp);
    if (e.Is(base::errc::kEof)) return e.Wrap("соединение оборвано во время рукопожатия");
    return e;
  }

  base::StreamPtr transport_;
  // ssl_ is created from this context in the initialiser list, so it must stay declared after it.
  ossl::SslCtxPtr sslCtx_;
  ossl::SslPtr ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  std::mutex sslMu_;    // every call into ssl_ and its buffers
  std::mutex writeMu_;  // one flush at a time, so records leave in order

  Verify verify_;
  VerifyOptions verifyOptions_;
  bool handshaking_ = false;
  std::string firstBytes_;
  // The last fatal alert from the peer, set by OnInfo.
  std::optional<int> alert_;
  // Set only when a failed check stops the handshake.
  std::optional<base::Error> verifyError_;
  base::Status verification_;
  std::vector<std::string> chain_;
  std::string serverAlpn_;
  bool requireAlpn_ = false;
};

base::Result<ossl::SslCtxPtr> newContext(const SSL_METHOD* method) {
  InitOpenSSL();
  ossl::SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) return base::Fail(ossl::Failure("SSL_CTX_new"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Without renegotiation the peer cannot start a new TLS 1.2 handshake in mid-stream, and without
  // compression the record length does not give away the content.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_info_callback(ctx.get(), TlsConn::OnInfo);
  return ctx;
}

}  // namespace

std::optional<int> AlertCode(const base::Error& error) {
  // Client and Server wrap the handshake error, so the alert is usually not the outermost one; the
  // loop follows the causes inward.
  for (std::optional<base::Error> e = error; e; e = e->Cause()) {
    std::string_view text = e->Text();
    if (!text.starts_with(kAlertPrefix)) continue;
    text.remove_prefix(kAlertPrefix.size());
    int code = 0;
    // For "40 (handshake failure)" the code goes 4, then 40, and the space ends it.
    for (char c : text) {
      if (c < '0' || c > '9') break;
      code = code * 10 + (c - '0');
    }
    return code;
  }
  return std::nullopt;
}

base::Result<ConnPtr> Client(const base::Context& ctx, base::StreamPtr transport, const ClientConfig& config) {
  auto sslCtx = newContext(TLS_client_method());
  if (!sslCtx) return base::Fail(sslCtx.error());
  // Replaces OpenSSL's own chain check as a whole; OnVerify alone decides.
  SSL_CTX_set_cert_verify_callback(sslCtx->get(), TlsConn::OnVerify, nullptr);
  // With SSL_VERIFY_NONE OpenSSL still calls OnVerify on the client side but does not act on a
  // refusal, so the chain and the verification result are there for the caller.
  SSL_CTX_set_verify(sslCtx->get(), config.verify == Verify::kDuringHandshake ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                     nullptr);
  VerifyOptions options = config.verifyOptions;
  if (options.name.empty()) options.name = config.serverName;
  // Taken now because the transport is moved away on the next line and the error text below needs
  // the name.
  std::string remote = transport->RemoteName();
  auto conn = std::make_unique<TlsConn>(std::move(transport), std::move(*sslCtx), config.verify, std::move(options));
  // The server name extension carries host names only, so an IP literal is not sent.
  if (!config.serverName.empty() && !ossl::IsIpLiteral(config.serverName))
    SSL_set_tlsext_host_name(conn->ssl(), config.serverName.c_str());
  if (std::string wire = alpnWire(config.alpn); !wire.empty())
    SSL_set_alpn_protos(conn->ssl(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  SSL_set_connect_state(conn->ssl());
  if (auto h = conn->Handshake(ctx); !h) {
    // The caller gave the transport away and gets no connection back, so it is closed here.
    conn->Close();
    return base::Wrap("рукопожатие TLS с " + remote, h.error());
  }
  return ConnPtr(std::move(conn));
}

base::Result<ConnPtr> Server(const base::Context& ctx, base::StreamPtr transport, const ServerConfig& config) {
  auto sslCtx = newContext(TLS_server_method());
  if (!sslCtx) return base::Fail(sslCtx.error());
  auto certs = ossl::CertsFromPem(config.certificatePem);
  if (!certs) return base::Wrap("сертификат сервера", certs.error());
  auto key = ossl::KeyFromPem(config.keyPem);
  if (!key) return base::Fail(key.error());
  // The first certificate in the PEM must be the server's own; the rest are sent along as its
  // chain.
  if (SSL_CTX_use_certificate(sslCtx->get(), (*certs)[0].get()) != 1)
    return base::Fail(ossl::Failure("SSL_CTX_use_certificate"));
  // add1 takes a reference of its own, so the context does not depend on certs living on.
  for (size_t i = 1; i < certs->size(); ++i) SSL_CTX_add1_chain_cert(sslCtx->get(), (*certs)[i].get());
  // Set after the certificate, so that OpenSSL compares the two and refuses a key that does not
  // match.
  if (SSL_CTX_use_PrivateKey(sslCtx->get(), key->get()) != 1)
    return base::Fail(ossl::Failure("SSL_CTX_use_PrivateKey"));
  SSL_CTX_set_alpn_select_cb(sslCtx->get(), TlsConn::OnAlpn, nullptr);
  std::string remote = transport->RemoteName();
  // The server asks clients for no certificate, so there is nothing to verify and PeerChain stays
  // empty.
  auto conn = std::make_unique<TlsConn>(std::move(transport), std::move(*sslCtx), Verify::kNone, VerifyOptions{});
  conn->SetServerAlpn(alpnWire(config.alpn), config.requireAlpn);
  SSL_set_accept_state(conn->ssl());
  if (auto h = conn->Handshake(ctx); !h) {
    conn->Close();
    return base::Wrap("рукопожатие TLS с " + remote, h.error());
  }
  return ConnPtr(std::move(conn));
}

}  // namespace tls
