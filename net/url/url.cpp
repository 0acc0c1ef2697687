// URL parsing through Boost.URL, compiled into this one file.
#include "net/url/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>

#include <charconv>

namespace url {
namespace {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string Url::HostName() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<uint16_t> Url::PortNumber() const {
  if (!port || port->empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
  if (ec != std::errc() || end != port->data() + port->size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

base::Result<Url> Parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return base::Fail("адрес не разобран: " + parsed.error().message(), base::errc::kInvalid);
  const auto& u = *parsed;
  // The parser stops an authority at a port that is not a number and reads the rest as the path; such an authority
  // is refused here, so that "http://host:port/" is no link to "host".
  if (u.has_authority()) {
    std::string_view rest = text.substr(text.find("//") + 2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority != u.encoded_authority()) return base::Fail("адрес не разобран: порт не число", base::errc::kInvalid);
  }
  Url out;
  out.scheme = asciiLower(u.scheme());
  if (u.has_userinfo()) out.userinfo = std::string(u.encoded_userinfo());
  out.host = std::string(u.encoded_host_and_port());
  if (u.has_port()) {
    out.port = std::string(u.port());
    out.host.resize(out.host.size() - out.port->size() - 1);
  }
  out.path = std::string(u.encoded_path());
  if (u.has_query()) out.query = std::string(u.encoded_query());
  if (u.has_fragment()) out.fragment = std::string(u.encoded_fragment());
  return out;
}

}  // namespace url
