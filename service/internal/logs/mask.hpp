// Masking of personal data and secrets in log lines, and the cleaning every service log line goes through.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace logs {

// A predicate over a lower-cased host name: true keeps that destination visible.
using KeepHost = std::function<bool(std::string_view host)>;

// Links, key=value secrets, UUIDs, MAC addresses, IP addresses other than loopback and unspecified ones, long hex
// runs and token-like runs, in that order. Stateless; safe on any thread.
std::string Mask(std::string_view text);

// Connection destinations written as "tcp:host:port" and "lookup host": the host is hidden unless keep says so
// (without a predicate every destination is hidden).
std::string MaskDest(std::string_view text, const KeepHost& keep);

// The whole cleaning of one line: cut to 8192 bytes at a word, masked, destinations masked when keep is given, then
// cut to 2048 bytes at a whole character with "…" appended.
std::string Clean(std::string_view line, const KeepHost& keep = nullptr);

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view CutAtCharacter(std::string_view text, size_t limit);

}  // namespace logs
