// Fuzzing what the doctor reads and what it sends: the update manifests, the masks (the text mask idempotent and
// leaving the upload mask's output alone), a report on its way to support, and the parsers of the system's files, blobs
// and tables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "doctor/collect/adapters.hpp"
#include "doctor/collect/hosts.hpp"
#include "doctor/collect/kv.hpp"
#include "doctor/collect/listeners.hpp"
#include "doctor/collect/persistent.hpp"
#include "doctor/collect/proxy.hpp"
#include "doctor/mask/mask.hpp"
#include "doctor/update/manifest.hpp"
#include "doctor/updcore/manifest.hpp"
#include "doctor/upload/upload.hpp"

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

// Whether the text has both a Windows line end and a bare "\n".
bool mixesLineEnds(std::string_view text) {
  bool windows = false, bare = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    (i > 0 && text[i - 1] == '\r' ? windows : bare) = true;
  }
  return windows && bare;
}

void manifests(std::string_view raw) {
  if (auto m = doctor::update::ParseManifest(raw)) (void)m->usable(1, 0);
  if (auto m = doctor::updcore::ParseClientManifest(raw)) (void)m->Candidates("0.4.8", "install-id");
  auto v = doctor::updcore::ParseVersion(raw);
  if (v.ok) check(v.v.Compare(v.v) == 0);
  (void)doctor::updcore::ParseNotAfter(raw);
}

void masks(std::string_view text) {
  namespace m = doctor::mask;
  auto once = m::MaskText(text);
  check(m::MaskText(once) == once);
  auto sent = m::sendMask(text);
  check(m::MaskText(sent) == sent);
  (void)m::MaskLog(text);
  (void)doctor::upload::MaskConnLine(text);
  if (auto report = json::Decode<ipc::Report>(text)) {
    m::MaskReport(&*report);
    (void)doctor::upload::ReadyToSend(&*report);
  }
}

void parsers(std::string_view bytes) {
  namespace c = doctor::collect;
  // Rewriting with nothing to drop keeps every line: a file with one style of line end stays byte for byte, and one
  // that mixes them has Windows' throughout, which a second rewrite keeps.
  auto never = [](std::string_view, std::string_view) { return false; };
  const c::Rewrite same = c::rewriteHosts(bytes, never);
  check(same.dropped == 0);
  check(c::rewriteHosts(same.data, never).data == same.data);
  if (!mixesLineEnds(bytes)) check(same.data == bytes);
  (void)c::rewriteHosts(bytes, [](std::string_view, std::string_view name) { return name.size() % 2 == 0; });
  (void)c::parseHosts(bytes, {"example.test"});
  (void)c::parseRasPhonebook(bytes);
  (void)c::decodeANSI(bytes);
  (void)c::parsePersistentRoute(bytes);
  (void)c::parseProxyServer(bytes);
  (void)c::pacTarget(bytes);
  (void)c::splitKV(bytes);
  (void)c::firstNumber(bytes);
  (void)c::parseTraceTS(bytes);
  if (auto blob = c::parseConnBlob(bytes)) {
    auto patched = c::patchConnBlobFlags(bytes, c::kBlobProxy | c::kBlobPAC);
    check(patched.has_value());
    auto again = c::parseConnBlob(*patched);
    check(again && again->Counter == blob->Counter + 1 && (again->Flags & (c::kBlobProxy | c::kBlobPAC)) == 0);
  }
  // The listener table as the system would fill it.
  c::Snapshot s;
  (void)c::collectListenersWith(s,
                                [&](std::vector<uint8_t>& buffer) {
                                  if (buffer.size() < bytes.size())
                                    return c::TableAnswer{122, static_cast<uint32_t>(bytes.size())};
                                  std::memcpy(buffer.data(), bytes.data(), bytes.size());
                                  return c::TableAnswer{0, 0};
                                },
                                {{4, "System"}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  manifests(text);
  masks(text);
  parsers(text);
  return 0;
}
