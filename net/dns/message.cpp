// The DNS wire format.
#include "net/dns/message.hpp"

#include <array>

namespace dns {
namespace {

using base::errc::kInvalid;
using base::errc::kProtocol;

// Decode refuses anything shorter, which is why it reads the header fields without calling Has.
constexpr size_t kHeader = 12;
constexpr uint16_t kEdnsSize = 1232;

base::Error malformed(const std::string& what) { return base::Error("ответ DNS испорчен: " + what, kProtocol); }

// A cursor over the whole message, not one record, since a compressed name may point back to any
// earlier byte. U8, U16 and U32 check no bounds: the caller must have asked Has first. Name does
// its own checks.
class Reader {
 public:
  explicit Reader(std::string_view wire) : wire_(wire) {}
  bool Has(size_t n) const { return pos_ + n <= wire_.size(); }
  size_t pos() const { return pos_; }
  uint8_t U8() { return static_cast<uint8_t>(wire_[pos_++]); }
  uint16_t U16() {
    // The high byte is read in a statement of its own: the operands of | have no fixed order of
    // evaluation, and both calls move pos_.
    uint16_t v = static_cast<uint16_t>(U8() << 8);
    return static_cast<uint16_t>(v | U8());
  }
  uint32_t U32() {
    uint32_t hi = U16();
    return hi << 16 | U16();
  }
  std::string_view Bytes(size_t n) {
    auto out = wire_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  void Skip(size_t n) { pos_ += n; }

  // A name, following compression pointers only backwards, so that no loop is possible.
  base::Result<std::string> Name() {
    std::string name;
    size_t at = pos_;
    size_t limit = pos_;  // pointers must go before the place they were found
    bool jumped = false;
    while (true) {
      if (at >= wire_.size()) return base::Fail(malformed("имя за концом сообщения"));
      uint8_t len = static_cast<uint8_t>(wire_[at]);
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= wire_.size()) return base::Fail(malformed("обрезанный указатель"));
        size_t target = static_cast<size_t>(len & 0x3f) << 8 | static_cast<uint8_t>(wire_[at + 1]);
        // Targets must lie below the name's start and then below the previous target, so the jumps
        // strictly descend and must end. A name at 40 may point to 12, but a pointer met after
        // that jump must go below 12.
        if (target >= limit) return base::Fail(malformed("указатель вперёд"));
        // In the message the name ends after its first pointer, wherever the jumps lead. Bytes c0
        // 0c at 40 give target 12 and leave pos_ at 42.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        limit = target;
        at = target;
        continue;
      }
      if (len & 0xc0) return base::Fail(malformed("неизвестный тип метки"));
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        break;
      }
      if (at + 1 + len > wire_.size()) return base::Fail(malformed("метка за концом сообщения"));
      if (!name.empty()) name += '.';
      // Lower-casing ASCII letters as NormalizeName does lets a decoded name be compared directly
      // with a normalized one.
      for (char c : wire_.substr(at + 1, len)) name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      if (name.size() > 253) return base::Fail(malformed("слишком длинное имя"));
      at += 1 + len;
    }
    return name;
  }

 private:
  std::string_view wire_;
  size_t pos_ = 0;
};

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

bool validLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// Fills the field of rec that fits its type. The caller must have checked that length bytes
// remain, and wire must be the view that r reads, because addresses are taken from it at r.pos().
base::Status readRdata(Reader& r, Record& rec, size_t length, std::string_view wire) {
  size_t end = r.pos() + length;
  switch (rec.type) {
    case Type::kA:
      if (length != 4) return base::Fail(malformed("запись A не из 4 байт"));
      rec.address =
          net::IpAddress::V4(std::span<const uint8_t, 4>(reinterpret_cast<const uint8_t*>(wire.data() + r.pos()), 4));
      r.Skip(4);
      return base::Ok();
    case Type::kAaaa:
      if (length != 16) return base::Fail(malformed("запись AAAA не из 16 байт"));
      rec.address =
          net::IpAddress::V6(std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(wire.data() + r.pos()), 16));
      r.Skip(16);
      return base::Ok();
    case Type::kCname:
    case Type::kNs:
    case Type::kPtr: {
      auto target = r.Name();
      if (!target) return base::Fail(target.error());
      // Name is bounded by the message, not by this record, so a name that runs past the record or
      // stops short of it is caught here.
      if (r.pos() != end) return base::Fail(malformed("имя не совпадает с длиной записи"));
      rec.target = std::move(*target);
      return base::Ok();
    }
    case Type::kTxt:
      // One record holds several strings, each after its length byte: 2 a b 1 c gives "ab" and
      // "c". An empty record adds no text.
      while (r.pos() < end) {
        size_t n = r.U8();
        if (r.pos() + n > end) return base::Fail(malformed("строка TXT за концом записи"));
        rec.texts.emplace_back(r.Bytes(n));
      }
      return base::Ok();
    // MX and SOA land here too. Names inside raw may still be compressed, and their pointers count
    // from the start of the message, not of raw.
    default: rec.raw = std::string(r.Bytes(length)); return base::Ok();
  }
}

}  // namespace

base::Result<std::string> NormalizeName(std::string_view name) {
  // Only one final dot is dropped: "a.." becomes "a." and fails below as an empty label.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return base::Fail("неверное имя для DNS", kInvalid);
  std::string out;
  size_t label = 0;
  for (char c : name) {
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (lower == '.') {
      if (label == 0) return base::Fail("пустая метка в имени «" + std::string(name) + "»", kInvalid);
      label = 0;
    } else {
      // A label has at most 63 bytes because the top two bits of its length byte mark a pointer.
      // Non-ASCII letters are refused, so an international name must come already in its ASCII
      // form.
      if (!validLabelChar(lower) || ++label > 63)
        return base::Fail("неверное имя для DNS «" + std::string(name) + "»", kInvalid);
    }
    out += lower;
  }
  if (label == 0) return base::Fail("пустая метка в имени", kInvalid);
  return out;
}

base::Result<std::string> EncodeQuery(uint16_t id, std::string_view name, Type type) {
  auto normal = NormalizeName(name);
  if (!normal) return base::Fail(normal.error());
  std::string out;
  put16(out, id);
  put16(out, 0x0100);  // a standard query asking for recursion
  put16(out, 1);       // one question
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);  // one additional record: EDNS0
  size_t start = 0;
  // Dots become length bytes: "example.test" is written as 7 example 4 test, then the zero of the
  // root. The last label sets start to size + 1, which ends the loop.
  while (start <= normal->size()) {
    size_t dot = normal->find('.', start);
    if (dot == std::string::npos) dot = normal->size();
    out += static_cast<char>(dot - start);
    out.append(*normal, start, dot - start);
    start = dot + 1;
  }
  out += '\0';
  put16(out, static_cast<uint16_t>(type));
  put16(out, 1);
  // OPT: root name, type 41, class = the UDP size we accept, no extended flags, no options.
  out += '\0';
  put16(out, 41);
  put16(out, kEdnsSize);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  return out;
}

// The id, the response bit and the questions are reported, not compared with any query; that is
// left to the caller. Bytes after the answers are not looked at.
base::Result<Message> Decode(std::string_view wire) {
  if (wire.size() < kHeader) return base::Fail(malformed("короче заголовка"));
  Reader r(wire);
  Message m;
  m.id = r.U16();
  uint16_t flags = r.U16();
  m.response = flags & 0x8000;
  m.truncated = flags & 0x0200;
  m.recursionAvailable = flags & 0x0080;
  // Only the four header bits are used, so values without an enumerator can appear. Flags 0x8183
  // mean a response, recursion available, kNxDomain.
  m.rcode = static_cast<Rcode>(flags & 0x000f);
  uint16_t qd = r.U16(), an = r.U16();
  r.Skip(4);  // authority and additional counts: not read
  for (uint16_t i = 0; i < qd; ++i) {
    auto name = r.Name();
    if (!name) return base::Fail(name.error());
    if (!r.Has(4)) return base::Fail(malformed("обрезанный вопрос"));
    // Braces evaluate their items from left to right, so the type is read before the class; a call
    // with parentheses would not promise that.
    Question q{std::move(*name), static_cast<Type>(r.U16()), r.U16()};
    m.questions.push_back(std::move(q));
  }
  for (uint16_t i = 0; i < an; ++i) {
    Record rec;
    auto name = r.Name();
    if (!name) return base::Fail(name.error());
    rec.name = std::move(*name);
    if (!r.Has(10)) return base::Fail(malformed("обрезанная запись"));
    rec.type = static_cast<Type>(r.U16());
    rec.klass = r.U16();
    rec.ttl = r.U32();
    size_t length = r.U16();
    // readRdata relies on this check when it takes bytes straight from wire.
    if (!r.Has(length)) return base::Fail(malformed("данные записи за концом сообщения"));
    size_t end = r.pos() + length;
    if (auto s = readRdata(r, rec, length, wire); !s) return base::Fail(s.error());
    if (r.pos() != end) return base::Fail(malformed("длина записи не сходится"));
    m.answers.push_back(std::move(rec));
  }
  return m;
}

}  // namespace dns
