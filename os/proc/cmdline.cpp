// Quoting and splitting of Windows command lines.
#include "os/proc/cmdline.hpp"

namespace proc {

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::string QuoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  for (size_t i = 0; i < arg.size();) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++slashes;
      ++i;
    }
    if (i == arg.size()) {
      out.append(slashes * 2, '\\');  // before the closing quote
    } else if (arg[i] == '"') {
      out.append(slashes * 2 + 1, '\\');
      out += '"';
      ++i;
    } else {
      out.append(slashes, '\\');
      out += arg[i++];
    }
  }
  out += '"';
  return out;
}

std::string CommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = "\"" + std::string(program) + "\"";
  for (const auto& a : args) line += " " + QuoteArg(a);
  return line;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  // The program: up to the closing quote, or the first blank; no escapes.
  std::string program;
  if (i < line.size() && line[i] == '"') {
    size_t end = line.find('"', 1);
    program = std::string(line.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    i = end == std::string_view::npos ? line.size() : end + 1;
  } else {
    while (i < line.size() && !isBlank(line[i])) program += line[i++];
  }
  out.push_back(std::move(program));

  while (true) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (c == '\\') {
        size_t slashes = 0;
        while (i < line.size() && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else if (isBlank(c) && !quoted) {
        break;
      } else {
        arg += c;
        ++i;
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace proc
