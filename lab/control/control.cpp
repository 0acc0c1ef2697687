// Plain JSON over HTTP/1.1 to the lab's control interface.
#include "lab/control/control.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/context.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "net/dns/client.hpp"
#include "net/http/client.hpp"

namespace labctl {
namespace {

using namespace std::chrono_literals;

// An unset variable and an empty one both come back as "", and a null pointer never reaches the
// std::string constructor.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Joins the path to LAB_CONTROL as it stands, so the path brings its own leading slash. Only
// status 200 counts as success and yields the body; any other status becomes an error that carries
// the URL, the status and the body, so a failing test shows what the lab answered.
base::Result<std::string> call(std::string_view method, std::string_view path, std::string body = {}) {
  // Both statics are built on the first call and shared by the later ones. The dialer comes first
  // because the client's dial function is taken from it.
  static net::Dialer dialer({});
  static http::Client client({.dial = dialer.AsDialFunc(), .protocol = http::Protocol::kHttp1});
  http::Request req{.method = std::string(method), .url = env("LAB_CONTROL") + std::string(path)};
  // A call without a body, such as a GET or the DELETE in Reset, goes out with no content type.
  if (!body.empty()) {
    req.headers.Set("content-type", "application/json");
    req.body = std::move(body);
  }
  // Bounds each call to ten seconds, so a lab that does not answer fails the test instead of
  // hanging it.
  auto r = client.Do(base::Context::Background().WithTimeout(10s), req);
  if (!r) return base::Wrap("lab control " + req.url, r.error());
  if (r->status != 200)
    return base::Fail("lab control " + req.url + ": HTTP " + std::to_string(r->status) + " " + r->body);
  return std::move(r->body);
}

// A stand-in's own lab routes, over HTTPS with the lab's authority.
base::Result<std::string> stand(std::string_view method, std::string url, std::string body = {}) {
  static dns::Client resolver({.servers = {"1.1.1.1"}});
  static net::Dialer dialer({.lookup = resolver.AsLookup()});
  // Built once, on the first call: LAB_CA has to be set by then, and the client keeps the roots it
  // got.
  static const http::Client client = [] {
    http::ClientOptions o{.dial = dialer.AsDialFunc()};
    o.tls.verifyOptions.rootsPem = CaPem();
    return http::Client(std::move(o));
  }();
  http::Request req{.method = std::string(method), .url = std::move(url), .body = std::move(body)};
  // Tests req.body, since the body parameter has already been moved from.
  if (!req.body.empty()) req.headers.Set("content-type", "application/json");
  auto r = client.Do(base::Context::Background().WithTimeout(10s), req);
  if (!r) return base::Wrap("lab stand-in " + req.url, r.error());
  if (r->status != 200)
    return base::Fail("lab stand-in " + req.url + ": HTTP " + std::to_string(r->status) + " " + r->body);
  return std::move(r->body);
}

// Drops the body of a successful answer and keeps the error of a failed one, for callers that only
// need to know whether it worked.
base::Status ok(const base::Result<std::string>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The list under one member of what a GET of the path answers.
base::Result<json::Array> listAt(const std::string& path, std::string_view member) {
  auto r = call("GET", path);
  if (!r) return base::Fail(r.error());
  auto v = json::Parse(*r);
  if (!v) return base::Fail(v.error());
  // A missing member, or one that is not an array, is an error that quotes the whole answer; an
  // empty array is a success. A test can thus tell "nothing recorded" from an answer of the wrong
  // shape.
  const auto* list = v->Find(member);
  if (!list || !list->AsArray()) return base::Fail("lab control: no " + std::string(member) + " in " + *r);
  return *list->AsArray();
}

}  // namespace

// Both are needed: call takes its base URL from the first, and stand takes its trusted roots from
// the second. A variable set to "" counts as not set.
bool InLab() { return !env("LAB_CONTROL").empty() && !env("LAB_CA").empty(); }

const std::string& CaPem() {
  // Read once per process and then shared by reference. A file that cannot be opened leaves the
  // text empty and reports no error here.
  static const std::string pem = [] {
    std::ifstream in(env("LAB_CA"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  return pem;
}

base::Status Script(const json::Value& script) {
  auto r = call("POST", "/http/scripts", json::Write(script));
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status DnsScript(const json::Value& script) {
  auto r = call("POST", "/dns/scripts", json::Write(script));
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<json::Array> Requests(std::string_view host, std::string_view path) {
  // Builds only the filters that were given: host "a.test" and path "/x" make
  // "?host=a.test&path=/x", path alone makes "?path=/x", and neither leaves out the "?" too. The
  // values go in as given, without escaping.
  std::string query;
  if (!host.empty()) query += "host=" + std::string(host);
  if (!path.empty()) query += (query.empty() ? "" : "&") + std::string("path=") + std::string(path);
  return listAt("/http/requests" + (query.empty() ? "" : "?" + query), "requests");
}

base::Result<json::Array> DnsQueries(std::string_view name) {
  return listAt("/dns/queries" + (name.empty() ? "" : "?name=" + std::string(name)), "queries");
}

base::Status Network(bool captive, bool vpn) {
  // Both settings go out on every call, so a test that changes one must also pass the value it
  // wants for the other.
  return ok(call("POST", "/network", json::Write(json::Object{{"captive", captive}, {"vpn", vpn}})));
}

base::Status Reset() {
  // All three resets run, in this order, while the list is being built, before the first result is
  // looked at. A failure of one therefore does not keep the others from running, and the first
  // error in the list is the one returned.
  for (auto r : {call("POST", "/reset"), stand("POST", "https://api.orvanta.test/lab/reset"),
                 stand("POST", "https://panel.orvanta.test/lab/reset")}) {
    if (!r) return base::Fail(r.error());
  }
  // The resets above are requests too: start the record clean.
  return ok(call("DELETE", "/http/requests"));
}

base::Status SeedAccount(std::string_view token, const json::Value& account) {
  json::Object req{{"token", token}, {"account", account}};
  return ok(stand("POST", "https://api.orvanta.test/lab/accounts", json::Write(req)));
}

base::Status SeedGames(std::string_view token, const json::Value& servers) {
  json::Object req{{"token", token}, {"servers", servers}};
  return ok(stand("POST", "https://api.orvanta.test/lab/awg", json::Write(req)));
}

base::Status DecidePairing(const json::Value& decision) {
  return ok(stand("POST", "https://pair.orvanta.test/lab/pair/decide", json::Write(decision)));
}

base::Status SeedSubscription(std::string_view path, std::string_view body, const json::Value& headers) {
  json::Object req{{"path", path}, {"body", body}, {"headers", headers}};
  return ok(stand("POST", "https://panel.orvanta.test/lab/subs", json::Write(req)));
}

// Fails both when the request does and when the answer is not valid JSON.
base::Result<json::Value> AccountState(std::string_view token) {
  auto r = stand("GET", "https://api.orvanta.test/lab/accounts/" + std::string(token));
  if (!r) return base::Fail(r.error());
  return json::Parse(*r);
}

// Takes a header recorded as a string or as an array of strings; of an array only the first
// element counts, so ["a", "b"] gives "a". Any other shape gives "", the same as an absent header.
std::string Header(const json::Value& request, std::string_view name) {
  const auto* headers = request.Find("headers");
  const auto* v = headers ? headers->AsObject() ? headers->AsObject()->FindExact(name) : nullptr : nullptr;
  if (!v) return {};
  if (const auto* s = v->AsString()) return *s;
  if (const auto* a = v->AsArray(); a && !a->empty() && a->front().AsString()) return *a->front().AsString();
  return {};
}

}  // namespace labctl
