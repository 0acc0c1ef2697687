// The tests' side of the lab's control interface ($LAB_CONTROL): script the stand-ins' answers, read the requests
// they recorded, and forget both between tests. Also the lab's authority, which the tests' TLS clients trust.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/value.hpp"

namespace labctl {

// Whether this runs inside the lab (LAB_CONTROL and LAB_CA are set).
bool InLab();
// The lab's authority as PEM; empty outside the lab.
const std::string& CaPem();

// A scripted HTTP answer (the members of the lab's README): host, path, method, status, headers, body, redirect,
// delayMs, cutAfter, times.
base::Status Script(const json::Value& script);
// A scripted DNS answer: name, type, answers, rcode, delayMs, truncate, drop, times.
base::Status DnsScript(const json::Value& script);
// The requests the stand-ins recorded, oldest first, for a host and a path (empty: any).
base::Result<json::Array> Requests(std::string_view host = {}, std::string_view path = {});
// The DNS queries the lab's resolvers answered (or dropped), oldest first: time, transport, resolver, client, name,
// type, rcode; for one name (empty: any).
base::Result<json::Array> DnsQueries(std::string_view name = {});
// What the client's network lets through: a captive portal that has not let it in (every plain HTTP request answered
// with a redirect to its sign-in page), and whether the VPN server takes connections (when it does not, it drops those
// it carries too). Reset makes it an open network again.
base::Status Network(bool captive, bool vpn);
// Forgets every script and record, and the state of the backend, pairing and panel stand-ins.
base::Status Reset();

// The stand-ins that keep state (the backend's account API, the pairing service, the subscription panel):
// "/account" answers these members for the token.
base::Status SeedAccount(std::string_view token, const json::Value& account);
// The games servers that "/awg" hands out for the account's device key, as the backend's entries (without them the
// games channel is off for the account). The key the client registered shows in AccountState as awg.key.
base::Status SeedGames(std::string_view token, const json::Value& servers);
// The user's answer on the pairing page for a code: {code, approve (default true), subUrl, token, tokenLater (the
// token comes one poll later)}.
base::Status DecidePairing(const json::Value& decision);
// What the panel answers at the path (such as /s/abc).
base::Status SeedSubscription(std::string_view path, std::string_view body,
                              const json::Value& headers = json::Object{});
// The stand-in's record of an account: its account members, signedOut, rev, ticket, reports, awg.
base::Result<json::Value> AccountState(std::string_view token);

// A member of a recorded request's headers (names in lower case); empty when absent.
std::string Header(const json::Value& request, std::string_view name);

}  // namespace labctl
