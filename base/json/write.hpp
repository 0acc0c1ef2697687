// Writing JSON: compact or indented, members in given or sorted order, with or without HTML escaping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace json {

struct EncodeOptions {
  // Two spaces for each level, one member or element a line; otherwise no white space at all.
  bool indent = false;
  // Members of every object in ascending byte order of their names (stable for repeated names); otherwise in the
  // order given.
  bool sort_members = false;
  // <, > and & as \u003c, \u003e and \u0026, so that the text is safe inside HTML.
  bool escape_html = false;
  // A line feed after the value.
  bool final_newline = false;
};

// One JSON line: what the control channel and the doctor's child protocol carry.
inline constexpr EncodeOptions kCompact{};
// The proxy core's configuration files: sorted, indented, HTML characters as they are, ending in a line feed.
inline constexpr EncodeOptions kCoreConfig{.indent = true, .sort_members = true, .final_newline = true};

// An event writer. Calls must form one JSON value; names come with Key() inside objects.
class Writer {
 public:
  explicit Writer(const EncodeOptions& options = {});

  void Null();
  void Bool(bool b);
  // A number's text, which must be valid (Number guarantees it); empty text is written as 0.
  void Number(std::string_view text);
  void String(std::string_view s);
  // JSON text that has been checked already (a kept member). Written with its insignificant white space removed, or
  // laid out anew when the options indent or sort.
  void Raw(std::string_view json);
  void BeginArray();
  void EndArray();
  void BeginObject();
  void Key(std::string_view name);
  void EndObject();

  void Write(const Value& v);

  // The text written; the writer is empty afterwards.
  std::string Take();

 private:
  struct Level {
    bool object = false;
    size_t count = 0;
    // With sorted members, each member is written to its own buffer and the buffers are joined at the end.
    std::vector<std::pair<std::string, std::string>> members;
  };

  std::string& out();
  void beforeValue();
  void newline(size_t depth);

  EncodeOptions options_;
  std::string root_;
  std::vector<Level> levels_;
};

std::string Write(const Value& v, const EncodeOptions& options = {});

// A JSON string literal of s, with the quotes. Bytes that are not UTF-8 become \ufffd.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = false);

}  // namespace json
