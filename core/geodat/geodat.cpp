// The file is a protocol-buffers message read as a flat run of length-delimited records: key, length, bytes. An
// entry (field 1) begins with its code (field 1 again, a short length, the code's bytes).
#include "core/geodat/geodat.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "os/files/files.hpp"

namespace geodat {
namespace {

constexpr size_t kBufferSize = 64 * 1024;
constexpr size_t kHeadLimit = 129;  // key byte, length byte, and a code of at most 127 bytes
constexpr uint64_t kEntryKey = 10;  // field 1, length-delimited

// A fixed window over the reader, which skips without copying.
class Buffered {
 public:
  explicit Buffered(const Reader& read) : read_(read), buf_(kBufferSize) {}

  // Whether there is at least one more byte; an error of the reader is passed on.
  base::Result<bool> More() {
    if (pos_ < end_) return true;
    auto filled = fill();
    if (!filled) return base::Fail(filled.error());
    return pos_ < end_;
  }

  base::Result<uint8_t> Byte() {
    auto more = More();
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Fail(unexpectedEnd());
    return static_cast<uint8_t>(buf_[pos_++]);
  }

  base::Result<uint64_t> Varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      auto byte = Byte();
      if (!byte) return base::Fail(byte.error());
      value |= static_cast<uint64_t>(*byte & 0x7f) << shift;
      if ((*byte & 0x80) == 0) return value;
    }
    return base::Fail("число длиннее 10 байт");
  }

  // Up to n of the next bytes without consuming them; fewer only at the end of the data.
  base::Result<std::span<const char>> Peek(size_t n) {
    while (end_ - pos_ < n) {
      size_t before = end_ - pos_;
      auto filled = fill();
      if (!filled) return base::Fail(filled.error());
      if (end_ - pos_ == before) break;
    }
    return std::span<const char>(buf_.data() + pos_, std::min(n, end_ - pos_));
  }

  base::Status Skip(uint64_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        auto more = More();
        if (!more) return base::Fail(more.error());
        if (!*more) return base::Fail(unexpectedEnd());
      }
      size_t step = static_cast<size_t>(std::min<uint64_t>(n, end_ - pos_));
      pos_ += step;
      n -= step;
    }
    return base::Ok();
  }

  static base::Error unexpectedEnd() { return base::Error("неожиданный конец данных", base::errc::kEof); }

 private:
  // Moves what is left to the front and reads once behind it.
  base::Status fill() {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) return base::Ok();
    auto got = read_(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!got) return base::Fail(got.error());
    end_ += *got;
    return base::Ok();
  }

  const Reader& read_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

base::Error bad(long record, const base::Error& cause) { return cause.Wrap(fmt::format("geodat: запись #{}", record)); }

// The code at the head of an entry, when the entry begins with one.
void addCode(std::span<const char> head, std::set<std::string>& codes) {
  if (head.size() < 2 || static_cast<uint8_t>(head[0]) != kEntryKey) return;
  size_t length = static_cast<uint8_t>(head[1]);
  if (length >= 128 || head.size() - 2 < length) return;
  codes.emplace(head.data() + 2, length);
}

}  // namespace

base::Result<std::set<std::string>> ReadCodes(const Reader& read) {
  Buffered in(read);
  std::set<std::string> codes;
  for (long record = 0;; ++record) {
    auto more = in.More();
    if (!more) return base::Fail(bad(record, more.error()));
    if (!*more) return codes;
    auto key = in.Varint();
    if (!key) return base::Fail(bad(record, key.error()));
    if ((*key & 7) != 2) return base::Fail(bad(record, base::Error("запись не байтами")));
    auto length = in.Varint();
    if (!length) return base::Fail(bad(record, length.error()));
    if (*length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Fail(bad(record, base::Error("длина записи")));
    }
    if (*key == kEntryKey) {
      auto head = in.Peek(static_cast<size_t>(std::min<uint64_t>(*length, kHeadLimit)));
      if (!head) return base::Fail(bad(record, head.error()));
      addCode(*head, codes);
    }
    if (auto skipped = in.Skip(*length); !skipped) return base::Fail(bad(record, skipped.error()));
  }
}

base::Result<std::set<std::string>> Codes(const std::string& path) {
  auto file = files::File::Open(path, {});
  if (!file) return base::Fail(file.error());
  return ReadCodes([&](std::span<char> buffer) { return file->Read(buffer); });
}

}  // namespace geodat
