// Writing JSON text from events or from a Value.
#include "base/json/write.hpp"

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/text/unicode.hpp"

namespace json {
namespace {

// Builds JSON text from a stream of events; Write turns a Value into the same events by walking it
// recursively. beforeValue and Key place separators and line breaks, and out() picks the string to
// append to. Unsorted output goes straight to the root string, while sorted output gives each
// member its own buffer, which EndObject joins in name order. Calls must nest: a Key before each
// value in an object, an End for each Begin, and Take last, because it moves the text out.
constexpr char kHex[] = "0123456789abcdef";

void appendUnit(std::string& out, unsigned u) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(u >> shift) & 0xF]);
}

// The text without white space between tokens.
std::string minify(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < s.size()) {
        out.push_back(s[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  while (!s.empty()) {
    // The loop advances by r.size, so it relies on every decoded rune taking at least one byte.
    text::Rune r = text::DecodeRune(s);
    char32_t c = r.code;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x2028 || c == 0x2029 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
          // U+2028 and U+2029 end lines in JavaScript, so they never appear raw.
          appendUnit(out, c);
        } else if (r.size == 1 && c == text::kReplacement) {
          // A replacement rune of size 1 stands for a bad byte. A genuine U+FFFD takes three bytes
          // in UTF-8 and is copied raw below.
          out += "\\ufffd";
        } else {
          out.append(s.data(), r.size);
        }
    }
    s.remove_prefix(r.size);
  }
  out.push_back('"');
}

Writer::Writer(const EncodeOptions& options) : options_(options) {}

std::string& Writer::out() {
  // Sorted objects collect each member apart; arrays write into the member that holds them.
  if (options_.sort_members) {
    // The search runs from the innermost level outwards and skips arrays: after {"a":[ the
    // elements land in the buffer of "a".
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (it->object && !it->members.empty()) return it->members.back().second;
    }
  }
  return root_;
}

void Writer::newline(size_t depth) {
  if (!options_.indent) return;
  std::string& o = out();
  o.push_back('\n');
  o.append(depth * 2, ' ');
}

void Writer::beforeValue() {
  if (levels_.empty()) return;
  Level& top = levels_.back();
  if (top.object) return;  // Key() placed the separator
  // The count goes up for the first element too, though it gets no comma; EndArray reads it to
  // tell an empty array.
  if (top.count++ > 0) out().push_back(',');
  newline(levels_.size());
}

void Writer::Null() {
  beforeValue();
  out() += "null";
}

void Writer::Bool(bool b) {
  beforeValue();
  out() += b ? "true" : "false";
}

void Writer::Number(std::string_view text) {
  beforeValue();
  out() += text.empty() ? std::string_view("0") : text;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out(), s, options_.escape_html);
}

void Writer::Raw(std::string_view json) {
  if (json.empty()) return Null();
  // These options change how the text must look, so it is parsed and written again under them;
  // text that does not parse becomes null.
  if (options_.indent || options_.sort_members || options_.escape_html) {
    if (auto v = Parse(json)) return Write(*v);
    return Null();
  }
  // Null and Write call beforeValue themselves. Calling it before those branches would count an
  // array element twice and add a stray comma.
  beforeValue();
  out() += minify(json);
}

void Writer::BeginArray() {
  beforeValue();
  out().push_back('[');
  levels_.push_back(Level{});
}

void Writer::EndArray() {
  // The count has to be read before the level is popped. The line break comes after the pop, so
  // the bracket lines up with the parent's depth, and an empty array stays "[]".
  bool any = levels_.back().count > 0;
  levels_.pop_back();
  if (any) newline(levels_.size());
  out().push_back(']');
}

void Writer::BeginObject() {
  beforeValue();
  out().push_back('{');
  levels_.push_back(Level{.object = true});
}

void Writer::Key(std::string_view name) {
  Level& top = levels_.back();
  std::string* o = &root_;
  if (options_.sort_members) {
    // The new buffer also becomes the target out() finds for the value that follows. No comma is
    // written here, since the member's final place is unknown until EndObject sorts.
    top.members.emplace_back(std::string(name), std::string());
    o = &top.members.back().second;
  } else {
    o = &out();
    if (top.count > 0) o->push_back(',');
  }
  ++top.count;
  if (options_.indent) {
    o->push_back('\n');
    o->append(levels_.size() * 2, ' ');
  }
  AppendQuoted(*o, name, options_.escape_html);
  *o += options_.indent ? ": " : ":";
}

void Writer::EndObject() {
  // The level must leave the stack before out() is called, or out() would return the last member's
  // own buffer instead of the enclosing one.
  Level top = std::move(levels_.back());
  levels_.pop_back();
  std::string& o = out();
  if (options_.sort_members) {
    // Names compare by their unescaped bytes, so "B" sorts before "a". The sort is stable, which
    // keeps repeated names in the order they were written.
    std::stable_sort(top.members.begin(), top.members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < top.members.size(); ++i) {
      if (i > 0) o.push_back(',');
      o += top.members[i].second;
    }
  }
  if (top.count > 0) newline(levels_.size());
  o.push_back('}');
}

void Writer::Write(const Value& v) {
  switch (v.type()) {
    case Type::kNull: return Null();
    case Type::kBool: return Bool(*v.AsBool());
    case Type::kNumber: return Number(v.AsNumber()->text());
    case Type::kString: return String(*v.AsString());
    case Type::kArray:
      BeginArray();
      for (const Value& e : *v.AsArray()) Write(e);
      return EndArray();
    case Type::kObject:
      BeginObject();
      for (const Entry& e : *v.AsObject()) {
        Key(e.name);
        Write(e.value);
      }
      return EndObject();
  }
}

std::string Writer::Take() {
  // With every object closed, all member buffers have been joined into root_, so the newline lands
  // at the very end.
  if (options_.final_newline) root_.push_back('\n');
  return std::move(root_);
}

std::string Write(const Value& v, const EncodeOptions& options) {
  Writer w(options);
  w.Write(v);
  return w.Take();
}

}  // namespace json
