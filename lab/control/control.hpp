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
// Forgets every script and record.
base::Status Reset();

// A member of a recorded request's headers (names in lower case); empty when absent.
std::string Header(const json::Value& request, std::string_view name);

}  // namespace labctl
