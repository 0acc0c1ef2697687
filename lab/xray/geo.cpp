// Reads geoip.dat: just enough protocol-buffer decoding for its two nested messages.
#include "lab/xray/geo.hpp"

#include <optional>

#include "os/files/files.hpp"

namespace xray {
namespace {

constexpr size_t kGeoFileLimit = 64 << 20;

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// One length-delimited or varint field of a protocol-buffer message.
struct Field {
  uint32_t number = 0;
  uint64_t varint = 0;
  std::string_view bytes;
};

class Fields {
 public:
  explicit Fields(std::string_view data) : data_(data) {}

  // The next field; nullopt at the end. A malformed message ends early and sets bad().
  std::optional<Field> Next() {
    if (data_.empty()) return std::nullopt;
    auto key = varint();
    if (!key) return fail();
    Field f;
    f.number = static_cast<uint32_t>(*key >> 3);
    switch (*key & 7) {
      case 0: {
        auto v = varint();
        if (!v) return fail();
        f.varint = *v;
        return f;
      }
      case 2: {
        auto n = varint();
        if (!n || *n > data_.size()) return fail();
        f.bytes = data_.substr(0, *n);
        data_.remove_prefix(*n);
        return f;
      }
      default: return fail();
    }
  }
  bool bad() const { return bad_; }

 private:
  std::optional<uint64_t> varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && !data_.empty(); shift += 7) {
      auto b = static_cast<uint8_t>(data_.front());
      data_.remove_prefix(1);
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return std::nullopt;
  }
  std::optional<Field> fail() {
    bad_ = true;
    data_ = {};
    return std::nullopt;
  }

  std::string_view data_;
  bool bad_ = false;
};

base::Result<net::Prefix> readBlock(std::string_view message) {
  Fields fields(message);
  std::string_view ip;
  uint64_t bits = 0;
  while (auto f = fields.Next()) {
    if (f->number == 1) ip = f->bytes;
    if (f->number == 2) bits = f->varint;
  }
  auto bytes = reinterpret_cast<const uint8_t*>(ip.data());
  if (fields.bad() || (ip.size() != 4 && ip.size() != 16)) return base::Fail("invalid IP in geoip.dat");
  auto address = ip.size() == 4 ? net::IpAddress::V4(std::span<const uint8_t, 4>(bytes, 4))
                                : net::IpAddress::V6(std::span<const uint8_t, 16>(bytes, 16));
  return net::Prefix(address, static_cast<int>(bits));
}

}  // namespace

base::Result<std::vector<net::Prefix>> GeoIp(const std::string& folder, std::string_view code) {
  auto path = files::Join(folder, "geoip.dat");
  auto data = files::ReadFile(path, kGeoFileLimit);
  if (!data) return base::Fail("common/geodata: failed to open file: " + path + " > " + data.error().Message());
  auto wanted = upper(code);
  Fields entries(*data);
  while (auto entry = entries.Next()) {
    if (entry->number != 1) continue;
    // The code is the entry's first field; the core reads no further when it does not match.
    Fields inner(entry->bytes);
    auto first = inner.Next();
    if (!first || first->number != 1 || first->bytes != wanted) continue;
    std::vector<net::Prefix> blocks;
    while (auto f = inner.Next()) {
      if (f->number != 2) continue;
      auto block = readBlock(f->bytes);
      if (!block) return base::Fail(block.error());
      blocks.push_back(*block);
    }
    return blocks;
  }
  return base::Fail("failed to check code " + wanted + " from geoip.dat");
}

}  // namespace xray
