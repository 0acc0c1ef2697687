// HTTP/2 framing by hand, header blocks through nghttp2's HPACK coder, and the statistics messages.
#include "lab/xray/stats.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <random>
#include <set>

namespace xray {
namespace {

using base::Context;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kMaxFrame = 16384;
constexpr size_t kMaxRequest = 1 << 20;

enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
enum Flags : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4, kPadded = 8, kPriority = 0x20 };

struct Frame {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  out += static_cast<char>(payload.size() >> 16);
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size());
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0xff);
  out += payload;
  return out;
}

base::Result<Frame> readFrame(const Context& ctx, base::Stream& s) {
  char head[9];
  if (auto st = base::ReadFull(ctx, s, head); !st) return base::Fail(st.error());
  auto byte = [&](int i) { return static_cast<uint8_t>(head[i]); };
  size_t size = size_t(byte(0)) << 16 | size_t(byte(1)) << 8 | byte(2);
  if (size > kMaxFrame) return base::Fail("http2: frame too large", base::errc::kProtocol);
  Frame f{.type = byte(3), .flags = byte(4)};
  f.stream = (uint32_t(byte(5)) << 24 | uint32_t(byte(6)) << 16 | uint32_t(byte(7)) << 8 | byte(8)) & 0x7fffffff;
  f.payload.resize(size);
  if (size) {
    if (auto st = base::ReadFull(ctx, s, f.payload); !st) return base::Fail(st.error());
  }
  return f;
}

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void putBytes(std::string& out, uint32_t field, std::string_view bytes) {
  putVarint(out, field << 3 | 2);
  putVarint(out, bytes.size());
  out += bytes;
}

// The request: field 1 the pattern, field 2 whether to reset.
std::pair<std::string, bool> decodeQuery(std::string_view m) {
  std::string pattern;
  bool reset = false;
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && !m.empty(); shift += 7) {
      auto b = static_cast<uint8_t>(m.front());
      m.remove_prefix(1);
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  uint64_t key = 0, v = 0;
  while (!m.empty() && varint(key)) {
    if ((key & 7) == 0) {
      if (!varint(v)) break;
      if (key >> 3 == 2) reset = v != 0;
    } else if ((key & 7) == 2) {
      if (!varint(v) || v > m.size()) break;
      if (key >> 3 == 1) pattern = std::string(m.substr(0, v));
      m.remove_prefix(v);
    } else {
      break;
    }
  }
  return {pattern, reset};
}

// One connection's HPACK state, in each direction.
class Hpack {
 public:
  Hpack() {
    nghttp2_hd_deflate_new(&deflater_, 4096);
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~Hpack() {
    nghttp2_hd_deflate_del(deflater_);
    nghttp2_hd_inflate_del(inflater_);
  }
  Hpack(const Hpack&) = delete;
  Hpack& operator=(const Hpack&) = delete;

  std::string Encode(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<nghttp2_nv> nva;
    nva.reserve(headers.size());
    for (auto& [name, value] : headers) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    auto n =
        nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()), out.size(), nva.data(), nva.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }

  // The header block's fields; false when it cannot be decoded (the connection is then unusable).
  bool Decode(std::string_view block, std::map<std::string, std::string>& fields) {
    auto in = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) return false;
      in += n;
      left -= static_cast<size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        fields[std::string(reinterpret_cast<char*>(nv.name), nv.namelen)] =
            std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return true;
      }
      if (n == 0 && left == 0) return false;
    }
  }

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

// A request being received.
struct Pending {
  std::string block;  // the header block, across CONTINUATION frames
  bool headersDone = false;
  std::map<std::string, std::string> headers;
  std::string body;
};

class Connection {
 public:
  Connection(const Context& ctx, base::Stream& s, const ApiMethods& methods) : ctx_(ctx), s_(s), methods_(methods) {}

  void Run() {
    std::string preface(kPreface.size(), '\0');
    if (!base::ReadFull(ctx_, s_, preface) || preface != kPreface) return;
    // The client's SETTINGS must come first; anything else ends the connection.
    auto first = readFrame(ctx_, s_);
    if (!first || first->type != kSettings || (first->flags & kAck)) return;
    std::string opening = frame(kSettings, 0, 0, std::string("\x00\x05\x00\x00\x40\x00", 6));
    opening += frame(kSettings, kAck, 0, "");
    opening += frame(kWindowUpdate, 0, 0, std::string("\x00\x0e\xff\x01", 4));
    opening += frame(kPing, 0, 0, std::string("\x02\x04\x10\x10\x09\x0e\x07\x07", 8));
    if (!s_.Write(ctx_, opening)) return;
    while (step()) {
    }
  }

 private:
  bool step() {
    auto f = readFrame(ctx_, s_);
    if (!f) return false;
    switch (f->type) {
      case kSettings: return (f->flags & kAck) || s_.Write(ctx_, frame(kSettings, kAck, 0, "")).has_value();
      case kPing: return (f->flags & kAck) || s_.Write(ctx_, frame(kPing, kAck, 0, f->payload)).has_value();
      case kGoAway: return false;
      case kRstStream: pending_.erase(f->stream); return true;
      case kHeaders:
      case kContinuation: return onHeaders(*f);
      case kData: return onData(*f);
      default: return true;
    }
  }

  // The payload without padding (and, for HEADERS, without the priority fields).
  static std::string_view content(const Frame& f) {
    std::string_view p = f.payload;
    size_t pad = 0;
    if (f.flags & kPadded && f.type != kContinuation) {
      if (p.empty()) return {};
      pad = static_cast<uint8_t>(p.front());
      p.remove_prefix(1);
    }
    if (f.type == kHeaders && (f.flags & kPriority)) p.remove_prefix(std::min<size_t>(5, p.size()));
    return p.substr(0, p.size() >= pad ? p.size() - pad : 0);
  }

  bool onHeaders(const Frame& f) {
    auto& r = pending_[f.stream];
    r.block += content(f);
    if (f.type == kHeaders && (f.flags & kEndStream)) endStream_.insert(f.stream);
    if (!(f.flags & kEndHeaders)) return true;
    if (!hpack_.Decode(r.block, r.headers)) return false;
    r.headersDone = true;
    if (endStream_.count(f.stream)) return answer(f.stream);
    return true;
  }

  bool onData(const Frame& f) {
    auto it = pending_.find(f.stream);
    if (it == pending_.end()) return true;
    it->second.body += content(f);
    if (it->second.body.size() > kMaxRequest) return false;
    if (f.flags & kEndStream) return answer(f.stream);
    return true;
  }

  bool answer(uint32_t stream) {
    auto r = std::move(pending_[stream]);
    pending_.erase(stream);
    endStream_.erase(stream);
    auto type = r.headers["content-type"];
    if (!type.starts_with("application/grpc")) {
      return send(stream, {{":status", "415"}, {"content-type", "text/plain; charset=utf-8"}}, true);
    }
    auto method = methods_.find(r.headers[":path"]);
    if (method == methods_.end()) {
      return send(stream,
                  {{":status", "200"},
                   {"content-type", "application/grpc"},
                   {"grpc-status", "12"},
                   {"grpc-message", "unknown service " + r.headers[":path"]}},
                  true);
    }
    std::string message = r.body.size() >= 5 ? r.body.substr(5) : std::string();
    auto result = method->second(message);
    if (!result) {
      return send(stream,
                  {{":status", "200"},
                   {"content-type", "application/grpc"},
                   {"grpc-status", "2"},
                   {"grpc-message", result.error().Message()}},
                  true);
    }
    auto& reply = *result;
    std::string data(1, '\0');
    for (int shift : {24, 16, 8, 0}) data += static_cast<char>((reply.size() >> shift) & 0xff);
    data += reply;
    if (!send(stream, {{":status", "200"}, {"content-type", "application/grpc"}}, false)) return false;
    if (!s_.Write(ctx_, frame(kData, 0, stream, data))) return false;
    return send(stream, {{"grpc-status", "0"}, {"grpc-message", ""}}, true);
  }

  bool send(uint32_t stream, const std::vector<std::pair<std::string, std::string>>& headers, bool end) {
    auto block = hpack_.Encode(headers);
    return s_.Write(ctx_, frame(kHeaders, kEndHeaders | (end ? kEndStream : 0), stream, block)).has_value();
  }

  const Context& ctx_;
  base::Stream& s_;
  const ApiMethods& methods_;
  Hpack hpack_;
  std::map<uint32_t, Pending> pending_;
  std::set<uint32_t> endStream_;
};

}  // namespace

std::atomic<int64_t>* Counters::Make(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& slot = counters_[name];
  if (!slot) slot = std::make_unique<std::atomic<int64_t>>(0);
  return slot.get();
}

std::atomic<int64_t>* Counters::Find(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = counters_.find(name);
  return it == counters_.end() ? nullptr : it->second.get();
}

std::vector<std::pair<std::string, int64_t>> Counters::Query(const std::string& pattern, bool reset) {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, int64_t>> out;
  for (auto& [name, value] : counters_) {
    if (name.find(pattern) == std::string::npos) continue;
    out.emplace_back(name, reset ? value->exchange(0) : value->load());
  }
  return out;
}

std::string EncodeStats(std::vector<std::pair<std::string, int64_t>> stats) {
  // The core walks a hash map: callers must not rely on any order.
  static thread_local std::minstd_rand random{std::random_device{}()};
  std::shuffle(stats.begin(), stats.end(), random);
  std::string out;
  for (auto& [name, value] : stats) {
    std::string stat;
    putBytes(stat, 1, name);
    if (value != 0) {
      putVarint(stat, 2 << 3 | 0);
      putVarint(stat, static_cast<uint64_t>(value));
    }
    putBytes(out, 1, stat);
  }
  return out;
}

base::Result<std::string> QueryStats(Counters* counters, std::string_view request) {
  auto [pattern, reset] = decodeQuery(request);
  return counters ? EncodeStats(counters->Query(pattern, reset)) : std::string();
}

void ServeApi(const base::Context& ctx, base::Stream& stream, const ApiMethods& methods) {
  Connection(ctx, stream, methods).Run();
}

}  // namespace xray
