// The tests' way to the lab's backend: an HTTP client that trusts the lab's authority, and scripted answers.
#pragma once

#include <memory>
#include <string>

#include "base/json/value.hpp"
#include "lab/control/control.hpp"
#include "net/dns/client.hpp"
#include "net/http/client.hpp"

namespace clientapi::testlab {

// The options of that client, for a test that sets more of them.
inline http::ClientOptions LabOptions() {
  static dns::Client resolver({.servers = {"1.1.1.1"}});
  static net::Dialer dialer({.lookup = resolver.AsLookup()});
  http::ClientOptions o{.dial = dialer.AsDialFunc()};
  o.tls.verifyOptions.rootsPem = labctl::CaPem();
  o.limits.headers = std::chrono::seconds(15);
  return o;
}

inline std::shared_ptr<const http::Client> LabHTTP() { return std::make_shared<const http::Client>(LabOptions()); }

// An answer of the backend at its API path: status, body and headers, answered once.
inline json::Object Answer(const std::string& path, int status, std::string body, json::Object headers = {}) {
  return json::Object{{"host", "api.orvanta.test"}, {"path", "/client/v1" + path},   {"status", status},
                      {"body", std::move(body)},    {"headers", std::move(headers)}, {"times", 1}};
}

}  // namespace clientapi::testlab
