// Masking of personal data and secrets in texts and reports that may leave the machine.
//
// Three layers, each a fixed point of the ones below it: MaskText hides user folders, account SIDs, MAC and IP
// addresses; sendMask first hides links, credentials, e-mail addresses, UUIDs and Unix home folders, then applies
// MaskText, then hides key-like runs; MaskLog adds long hexadecimal words. Masking a masked text changes nothing, so
// that a leak check that runs MaskText over a prepared report finds nothing left to do.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "core/ipc/report.hpp"

namespace doctor::mask {

// The default masker, without private values. Loopback and unspecified addresses, netmasks and the public resolvers
// stay visible; other IPv4 addresses become "x.x.x.x" and IPv6 addresses "x:x::x". A text with nothing to mask comes
// back unchanged.
std::string MaskText(std::string_view text);

// The masking of every text sent to support.
std::string sendMask(std::string_view text);

// Whether the text still holds a share link, a UUID or an e-mail address, by the patterns sendMask replaces.
bool HasLinkOrKey(std::string_view text);

// sendMask, then every whole word of 8 or more hexadecimal digits, with or without "0x". For log lines.
std::string MaskLog(std::string_view text);

// A new set of extra members in which every key and every string inside each value went through fn; numbers keep
// their text. A member whose value does not parse is dropped.
json::Ordered<json::Raw> maskExtra(const json::Ordered<json::Raw>& extra,
                                   const std::function<std::string(std::string_view)>& fn);

// One private value found while collecting: its kind ("host", "user" or "wifi") and the value.
struct Secret {
  std::string kind;
  std::string value;

  static constexpr auto kJson =
      json::Record(json::Member("kind", &Secret::kind), json::Member("value", &Secret::value));
};

// The masker of one run: the default masking, then each private value, as a whole word and without regard to case,
// replaced by the mark of its kind.
class Masker {
 public:
  Masker() = default;
  std::string operator()(std::string_view text) const;

  // The kept values, longest first.
  const std::vector<Secret>& values() const { return values_; }

 private:
  friend Masker newMasker(const std::vector<Secret>& secrets);
  std::vector<Secret> values_;
};

// Keeps each value, trimmed, that is longer than one character, is no repeat of an earlier one (without case) and no
// common word.
Masker newMasker(const std::vector<Secret>& secrets);

// The mark that replaces a private value of the kind.
std::string_view markOf(std::string_view kind);

// Masks a report in place with the masker: the summary, the extra members, every finding's and check's texts and
// extra members, the long part and the connection log. Identifiers, groups, severities and repairs stay.
void maskReport(ipc::Report& report, const Masker& masker);
// maskReport with the default masker.
void MaskReport(ipc::Report* report);

// Fits a report with a long part under the byte limit of its JSON in the encoding it is sent in: marks the long part
// truncated, then drops the rows' details and hops from the last row on, then whole rows from the end, until the
// excess is covered.
void fitLong(ipc::Report& report, size_t limit, const json::EncodeOptions& encoding);

// Passes every text of a long report through fn and keeps only the hops that are safe to show.
void maskLong(ipc::LongReport* report, const std::function<std::string(std::string_view)>& fn);
// The hops of a route worth showing: "n:address" with n from 1 to 64; "*" stays, a public IPv4 address past the
// second hop stays, every other address becomes "hidden"; other entries are dropped.
std::vector<std::string> safeHops(const std::vector<std::string>& hops);

}  // namespace doctor::mask
