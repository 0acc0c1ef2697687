// Reading JSON text into a Value through Boost.JSON's event parser.
//
// Boost checks the grammar; this file builds the tree. Boost does not say where a token lies, so a cursor walks the
// (already checked) text beside it, token by token, to find each value's bytes: number text and the spans that keep
// members byte for byte come from there.
#include "base/json/parse.hpp"

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>
// Of Boost.JSON's compiled parts only what the event parser calls: the whole library (src.hpp) holds its stream
// operators as well, which would bring the C++ library's streams and locales into every program.
#include <boost/json/detail/impl/default_resource.ipp>
#include <boost/json/detail/impl/except.ipp>
#include <boost/json/detail/impl/shared_resource.ipp>
#include <boost/json/detail/impl/stack.ipp>
#include <boost/json/impl/error.ipp>

#include <optional>

#include "base/text/unicode.hpp"

namespace json {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of a \uXXXX escape at s[i] ('\\' at i), or nothing.
std::optional<unsigned> escapeUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(s[k])) return std::nullopt;
    char c = s[k];
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Boost refuses a \u escape of a lone surrogate; we read it as U+FFFD. Rewriting the six bytes as \uFFFD keeps every
// offset where it was. Gives the text to parse: the input itself when nothing needed rewriting.
std::string_view replaceLoneSurrogates(std::string_view text, std::string& copy) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    auto unit = escapeUnit(text, i);
    if (!unit) {
      ++i;  // a two-character escape; a bad one is Boost's to report
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      auto low = escapeUnit(text, i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i += 11;
        continue;
      }
    } else if (*unit < 0xDC00 || *unit > 0xDFFF) {
      i += 5;
      continue;
    }
    if (copy.empty()) copy.assign(text);
    copy.replace(i, 6, "\\uFFFD");
    i += 5;
  }
  return copy.empty() ? text : std::string_view(copy);
}

class Builder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Builder(std::string_view text) : text_(text) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) { return open(Array{}); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_object_begin(boost::system::error_code&) { return open(Object{}); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    Span span = scanString();
    Value v(text::IsValidUtf8(buf_) ? std::move(buf_) : text::ToValidUtf8(buf_));
    buf_.clear();
    return add(std::move(v), span);
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    scanString();
    stack_.back().key = text::ToValidUtf8(buf_);
    buf_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, boost::json::string_view, boost::system::error_code& ec) { return number(ec); }
  bool on_uint64(uint64_t, boost::json::string_view, boost::system::error_code& ec) { return number(ec); }
  bool on_double(double, boost::json::string_view, boost::system::error_code& ec) { return number(ec); }

  bool on_bool(bool b, boost::system::error_code&) { return literal(b ? 4 : 5, Value(b)); }
  bool on_null(boost::system::error_code&) { return literal(4, Value()); }

  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  // The tree so far, with every open container closed into its parent.
  Value Finish() {
    while (!stack_.empty()) close();
    return std::move(root_);
  }

 private:
  struct Frame {
    Value value;
    std::string key;  // the name of the member being read, in an object
  };

  void skipSeparators() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ',' && c != ':') break;
      ++pos_;
    }
  }

  Span scanString() {
    skipSeparators();
    size_t begin = pos_++;  // the opening quote
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
    return {begin, pos_};
  }

  bool number(boost::system::error_code&) {
    skipSeparators();
    size_t begin = pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
      ++pos_;
    }
    auto n = Number::Parse(text_.substr(begin, pos_ - begin));
    return add(n ? Value(std::move(*n)) : Value(), {begin, pos_});
  }

  bool literal(size_t length, Value v) {
    skipSeparators();
    Span span{pos_, pos_ + length};
    pos_ += length;
    return add(std::move(v), span);
  }

  bool open(Value container) {
    skipSeparators();
    container.set_span({pos_, pos_});
    ++pos_;
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool close() {
    skipSeparators();
    ++pos_;
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Span span{frame.value.span().begin, pos_};
    return add(std::move(frame.value), span);
  }

  bool add(Value v, Span span) {
    v.set_span(span);
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (Array* a = top.value.AsArray()) {
      a->push_back(std::move(v));
    } else {
      top.value.AsObject()->Append(std::move(top.key), std::move(v));
      top.key.clear();
    }
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
  std::string buf_;
  Value root_;
};

Error parseError(const boost::system::error_code& ec, size_t offset, int depth) {
  namespace bj = boost::json;
  if (ec == bj::error::incomplete) return Error("json: текст оборвался", kTruncated);
  if (ec == bj::error::extra_data) {
    return Error(fmt::format("json: после значения лишние данные (байт {})", offset), kTrailingData);
  }
  if (ec == bj::error::too_deep) return Error(fmt::format("json: вложенность глубже {}", depth), kTooDeep);
  return Error(fmt::format("json: неверный JSON на байте {} ({})", offset, ec.message()), kSyntax);
}

}  // namespace

Partial ParsePartial(std::string_view input, const ParseOptions& options) {
  std::string copy;
  std::string_view text = replaceLoneSurrogates(input, copy);

  boost::json::parse_options po;
  po.max_depth = options.max_depth > 0 ? static_cast<std::size_t>(options.max_depth) : 1;
  po.allow_invalid_utf8 = true;
  boost::json::basic_parser<Builder> parser(po, text);
  boost::system::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  Partial out;
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;  // write_some stops after one value
  if (ec) out.status = base::Fail(parseError(ec, used, options.max_depth));
  out.value = parser.handler().Finish();
  return out;
}

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  Partial p = ParsePartial(text, options);
  if (!p.status) return base::Fail(p.status.error());
  return std::move(p.value);
}

}  // namespace json
