// Error chains: each link holds one text, its kind and an optional system code, and points to its cause.
#include "base/error.hpp"

#include "base/syserr.hpp"

namespace base {

// Links are shared as const and point only to links made before them, so a chain cannot form a
// cycle. kind is a plain pointer, so an ErrorKind must outlive every error that uses it;
// namespace-scope constants do. detail has lost its type, and detailTag records which type it was.
struct Error::Link {
  std::string text;
  const ErrorKind* kind;
  std::optional<uint32_t> code;
  std::shared_ptr<const Link> cause;
  std::shared_ptr<const void> detail = nullptr;
  const void* detailTag = nullptr;
};

Error::Error(std::string text, const ErrorKind& kind)
    : link_(std::make_shared<const Link>(Link{std::move(text), &kind, std::nullopt, nullptr})) {}

Error Error::System(std::string text, uint32_t code) { return System(std::move(text), code, SystemKind(code)); }

Error Error::System(std::string text, uint32_t code, const ErrorKind& kind) {
  return Error(std::make_shared<const Link>(Link{std::move(text), &kind, code, nullptr}));
}

// The added link gets kOther, which Kind() skips, so a plain prefix does not hide the kind of the
// cause.
Error Error::Wrap(std::string prefix) const { return Wrap(std::move(prefix), errc::kOther); }

Error Error::Wrap(std::string prefix, const ErrorKind& kind) const {
  return Error(std::make_shared<const Link>(Link{std::move(prefix), &kind, std::nullopt, link_}));
}

std::string Error::Message() const {
  std::string out;
  for (const Link* l = link_.get(); l != nullptr; l = l->cause.get()) {
    // A link with empty text adds neither text nor a separator.
    if (l->text.empty()) continue;
    if (!out.empty()) out += ": ";
    out += l->text;
  }
  return out;
}

// The reference points into the chain and is valid only while some Error still shares that link.
const std::string& Error::Text() const {
  const Link* l = link_.get();
  while (l->cause) l = l->cause.get();
  return l->text;
}

// This also holds for kOther: a kBusy error wrapped without a kind matches both kBusy and kOther.
bool Error::Is(const ErrorKind& kind) const {
  for (const Link* l = link_.get(); l != nullptr; l = l->cause.get()) {
    if (l->kind == &kind) return true;
  }
  return false;
}

const ErrorKind& Error::Kind() const {
  for (const Link* l = link_.get(); l != nullptr; l = l->cause.get()) {
    if (l->kind != &errc::kOther) return *l->kind;
  }
  return errc::kOther;
}

std::optional<uint32_t> Error::SystemCode() const {
  for (const Link* l = link_.get(); l != nullptr; l = l->cause.get()) {
    // Tests for presence, not value, so a stored code of 0 ends the search too.
    if (l->code) return l->code;
  }
  return std::nullopt;
}

Error Error::withDetail(std::string text, const ErrorKind& kind, std::shared_ptr<const void> detail, const void* tag) {
  return Error(
      std::make_shared<const Link>(Link{std::move(text), &kind, std::nullopt, nullptr, std::move(detail), tag}));
}

// Links without a record have a null tag, which equals no record type's address. The chain keeps
// ownership of what is returned.
const void* Error::findDetail(const void* tag) const {
  for (const Link* l = link_.get(); l != nullptr; l = l->cause.get()) {
    if (l->detailTag == tag) return l->detail.get();
  }
  return nullptr;
}

std::optional<Error> Error::Cause() const {
  if (!link_->cause) return std::nullopt;
  // Shares the cause's link, so the result stays usable after this error is gone.
  return Error(link_->cause);
}

}  // namespace base
