// The lab's PowerShell: it answers exactly the scripts the doctor sends, with the machine's state that a test wrote
// to the JSON file named by LAB_POWERSHELL ({"devices": answer, "netGroup": ..., "firewall": ..., "security": ...}),
// or with a healthy machine's answer when there is none. Any other script is refused as PowerShell refuses a command it
// does not know.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/encoding.hpp"
#include "base/utf16.hpp"
#include "doctor/collect/ps.hpp"
#include "doctor/collect/sys.hpp"
#include "os/files/files.hpp"

namespace {

struct Known {
  std::string_view name;
  std::string script;
  std::string_view healthy;
};

// The script sent with -EncodedCommand: Base64 of its UTF-16LE text.
std::string decoded(std::string_view encoded) {
  auto bytes = text::ParseBase64(encoded);
  if (!bytes) return {};
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes->size(); i += 2)
    units.push_back(static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
  return base::FromUtf16(units);
}

// The test's answer for the script, when its state file has one.
std::string stateFor(std::string_view name) {
  const char* path = std::getenv("LAB_POWERSHELL");
  if (path == nullptr || *path == '\0') return {};
  auto data = files::ReadFile(path, 1 << 20);
  if (!data) return {};
  auto state = json::Parse(*data);
  const json::Value* v = state ? state->Find(name) : nullptr;
  return v != nullptr ? json::Encode(*v) : std::string();
}

int refuse(std::string_view why) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(why.size()), why.data());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "-EncodedCommand") script = decoded(argv[i + 1]);
  std::string_view preamble = doctor::collect::psPreamble();
  if (!std::string_view(script).starts_with(preamble)) return refuse("lab powershell: a script without the preamble");
  std::string_view body = std::string_view(script).substr(preamble.size());
  const Known known[] = {
      {"devices", doctor::collect::devicesScript(), R"({"pnp":[],"bind":[]})"},
      {"netGroup", doctor::collect::netGroupScript(),
       R"({"doh":[],"prof":[{"Name":"orvanta-lab","InterfaceAlias":"eth0","InterfaceIndex":0,)"
       R"("Category":"Private","IPv4":"Internet","IPv6":"NoTraffic"}]})"},
      {"firewall", doctor::collect::firewallScript(),
       R"({"fwp":[{"Name":"Domain","Enabled":"True","Out":"NotConfigured","In":"NotConfigured"},)"
       R"({"Name":"Private","Enabled":"True","Out":"NotConfigured","In":"NotConfigured"},)"
       R"({"Name":"Public","Enabled":"True","Out":"NotConfigured","In":"NotConfigured"}],"fwr":[]})"},
      {"security", doctor::collect::securityScript(), R"({"av":[],"fw":[]})"},
  };
  for (const Known& k : known) {
    if (body != k.script) continue;
    std::string answer = stateFor(k.name);
    if (answer.empty()) answer = k.healthy;
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    return 0;
  }
  return refuse("The term is not recognized as the name of a cmdlet, function, script file, or operable program.");
}
