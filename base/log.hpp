// Structured logging: a message and key=value fields, handed to one process-wide sink.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/error.hpp"

namespace base {

enum class Level { Debug, Info, Warn, Error };
std::string_view LevelName(Level level);

struct Field {
  std::string key;
  std::string value;

  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Field(std::string k, const Error& e) : key(std::move(k)), value(e.Message()) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <typename T>
  requires std::is_arithmetic_v<T> Field(std::string k, T v) : key(std::move(k)), value(fmt::to_string(v)) {}
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(Level level, std::string_view message, std::span<const Field> fields) = 0;
};

// The sink that receives every line; standard error until another is set. Setting null restores that default.
void SetLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> CurrentLogSink();

void Log(Level level, std::string_view message, std::initializer_list<Field> fields = {});
inline void LogDebug(std::string_view m, std::initializer_list<Field> f = {}) { Log(Level::Debug, m, f); }
inline void LogInfo(std::string_view m, std::initializer_list<Field> f = {}) { Log(Level::Info, m, f); }
inline void LogWarn(std::string_view m, std::initializer_list<Field> f = {}) { Log(Level::Warn, m, f); }
inline void LogError(std::string_view m, std::initializer_list<Field> f = {}) { Log(Level::Error, m, f); }

// The text form of one line: "level message key=value ...", values with spaces or quotes quoted.
std::string FormatLine(Level level, std::string_view message, std::span<const Field> fields);

}  // namespace base
