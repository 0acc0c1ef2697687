// The autostart reconciliation over the current user's registry.
#include "desktop/src/commands/autostart.hpp"

#include <algorithm>

#include "base/utf16.hpp"
#include "desktop/src/shell/complain.hpp"
#include "os/files/files.hpp"
#include "os/registry/registry.hpp"

namespace commands {

namespace {

using registry::Key;
using registry::Root;

bool missing(const base::Error& e) { return e.Is(base::errc::kNotFound); }

void complain(const base::Error& e) { shell::Complain("автозапуск: " + e.Message()); }

// The Run value as text, none when the key or the value is missing. A string, an expandable string or a
// multi-string (its strings joined by line feeds) is text; another type is an error.
base::Result<std::optional<std::string>> readRun() {
  auto key = Key::Open(Root::kCurrentUser, kRunKey);
  if (!key) {
    if (missing(key.error())) return std::optional<std::string>();
    return base::Fail(key.error());
  }
  auto value = key->GetRaw(kRunValue);
  if (!value) {
    if (missing(value.error())) return std::optional<std::string>();
    return base::Fail(value.error());
  }
  auto text = RunValueText(*value);
  if (!text) return base::Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

base::Result<Approval> readApproval() {
  auto key = Key::Open(Root::kCurrentUser, kApprovedKey);
  if (!key) return Approval::kNone;
  auto value = key->GetBinary(kRunValue);
  if (!value) {
    if (missing(value.error())) return Approval::kNone;
    return base::Fail(value.error());
  }
  return ApprovalOf(*value);
}

// Deletes the value under a key opened for setting values; a missing key or value is no error.
base::Status deleteValue(std::string_view path) {
  auto key = Key::OpenToSetValues(Root::kCurrentUser, path);
  if (!key) return missing(key.error()) ? base::Ok() : base::Status(base::Fail(key.error()));
  auto st = key->DeleteValue(kRunValue);
  if (!st && missing(st.error())) return base::Ok();
  return st;
}

void write(const std::string& expected) {
  auto key = Key::Create(Root::kCurrentUser, kRunKey);
  if (!key) return complain(key.error());
  if (auto st = key->SetString(kRunValue, expected); !st) return complain(st.error());
  // Windows no longer keeps the entry switched off.
  auto approved = Key::OpenToSetValues(Root::kCurrentUser, kApprovedKey);
  if (!approved) return;
  if (auto st = approved->DeleteValue(kRunValue); !st && !missing(st.error())) complain(st.error());
}

void remove() {
  for (auto path : {kRunKey, kApprovedKey}) {
    if (auto st = deleteValue(path); !st) return complain(st.error());
  }
}

}  // namespace

base::Result<std::string> RunValueText(const registry::Key::RawValue& value) {
  constexpr uint32_t kSz = 1, kExpandSz = 2, kMultiSz = 7;
  if (value.type != kSz && value.type != kExpandSz && value.type != kMultiSz) {
    return base::Fail("значение Run не текст (тип " + std::to_string(value.type) + ")", base::errc::kUnsupported);
  }
  std::u16string text(value.data.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(value.data[2 * i]) |
                                    static_cast<unsigned char>(value.data[2 * i + 1]) << 8);
  }
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  if (value.type == kMultiSz) std::replace(text.begin(), text.end(), u'\0', u'\n');
  return base::FromUtf16(text);
}

Approval ApprovalOf(const std::optional<std::string>& bytes) {
  if (!bytes || bytes->empty()) return Approval::kNone;
  return (static_cast<unsigned char>((*bytes)[0]) & 1) != 0 ? Approval::kDisabled : Approval::kEnabled;
}

AutostartDecision DecideAutostart(bool want, std::optional<bool> requested, const std::optional<std::string>& runValue,
                                  const std::string& expected, Approval approval) {
  if (requested) return {want ? RunAction::kWrite : RunAction::kRemove, std::nullopt};
  if (want) {
    if (!runValue) return {RunAction::kWrite, std::nullopt};
    if (approval == Approval::kDisabled) return {RunAction::kNothing, false};
    return {*runValue == expected ? RunAction::kNothing : RunAction::kWrite, std::nullopt};
  }
  if (!runValue) return {RunAction::kNothing, std::nullopt};
  switch (approval) {
    case Approval::kEnabled: return {RunAction::kNothing, true};
    case Approval::kDisabled: return {RunAction::kNothing, std::nullopt};
    case Approval::kNone: return {RunAction::kRemove, std::nullopt};
  }
  return {};
}

std::optional<bool> ReconcileAutostart(bool want, std::optional<bool> requested,
                                       const std::function<bool(bool)>& report) {
  auto program = files::ModulePath();
  if (!program) {
    shell::Complain("автозапуск: путь к программе: " + program.error().Message());
    return std::nullopt;
  }
  std::string expected = "\"" + *program + "\" --hidden";
  auto run = readRun();
  if (!run) return complain(run.error()), std::nullopt;
  auto approval = readApproval();
  if (!approval) return complain(approval.error()), std::nullopt;
  auto decision = DecideAutostart(want, requested, *run, expected, *approval);
  if (decision.action == RunAction::kWrite) write(expected);
  if (decision.action == RunAction::kRemove) remove();
  if (decision.effective && report(*decision.effective)) return decision.effective;
  return std::nullopt;
}

bool RemoveAutostart() {
  auto run = readRun();
  // A Run value that cannot be read is removed all the same.
  const bool there = !run || run->has_value();
  for (auto path : {kRunKey, kApprovedKey}) {
    if (auto st = deleteValue(path); !st) {
      complain(st.error());
      return false;
    }
  }
  return there;
}

}  // namespace commands
