// gzip through zlib's inflate, one feed at a time.
#include "net/http/gzip.hpp"

#include <zlib.h>

namespace http::wire {

struct Gunzip::State {
  z_stream z{};
  bool ready = false;
};

Gunzip::Gunzip() : state_(std::make_unique<State>()) {
  state_->ready = inflateInit2(&state_->z, 16 + MAX_WBITS) == Z_OK;  // 16: the gzip wrapper only
}

Gunzip::~Gunzip() {
  if (state_->ready) inflateEnd(&state_->z);
}

base::Status Gunzip::Feed(std::string_view in, std::string& out, size_t limit) {
  if (!state_->ready) return base::Fail("zlib не запустился", base::errc::kIo);
  z_stream& z = state_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char chunk[16 * 1024];
  while (!done_) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t got = sizeof chunk - z.avail_out;
    out.append(chunk, got);
    // Checked as it grows, so that a small bomb never becomes a large buffer.
    if (out.size() > limit) return base::Fail("распакованное тело больше предела", base::errc::kTooLarge);
    if (rc == Z_STREAM_END) {
      done_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return base::Fail(std::string("gzip испорчен: ") + (z.msg ? z.msg : "inflate"), base::errc::kProtocol);
    } else if (rc == Z_BUF_ERROR || (z.avail_in == 0 && got < sizeof chunk)) {
      break;  // needs more input, or the input is used up and the output drained
    }
  }
  return base::Ok();
}

}  // namespace http::wire
