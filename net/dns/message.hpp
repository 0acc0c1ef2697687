// DNS messages (RFC 1035): building a query and reading an answer, with every length and pointer checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/address.hpp"

namespace dns {

enum class Type : uint16_t { kA = 1, kNs = 2, kCname = 5, kSoa = 6, kPtr = 12, kMx = 15, kTxt = 16, kAaaa = 28 };

enum class Rcode : uint8_t { kNoError = 0, kFormErr = 1, kServFail = 2, kNxDomain = 3, kNotImp = 4, kRefused = 5 };

struct Question {
  std::string name;  // lower case, without the final dot
  Type type = Type::kA;
  uint16_t klass = 1;
  friend bool operator==(const Question&, const Question&) = default;
};

struct Record {
  std::string name;
  Type type = Type::kA;
  uint16_t klass = 1;
  uint32_t ttl = 0;
  // By type: A and AAAA fill `address`, CNAME, NS and PTR fill `target`, TXT fills `texts`; others keep `raw`.
  net::IpAddress address;
  std::string target;
  std::vector<std::string> texts;
  std::string raw;
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  bool truncated = false;
  bool recursionAvailable = false;
  Rcode rcode = Rcode::kNoError;
  std::vector<Question> questions;
  std::vector<Record> answers;
};

// A recursive query for one name (letters, digits, hyphens, underscores; at most 253 bytes) with an EDNS0 record
// that invites answers of up to 1232 bytes over UDP.
base::Result<std::string> EncodeQuery(uint16_t id, std::string_view name, Type type);
// Reads a message. Anything malformed, truncated or looping is an error of kind kProtocol.
base::Result<Message> Decode(std::string_view wire);

// "example.test." and "EXAMPLE.test" alike become "example.test"; an invalid name is an error.
base::Result<std::string> NormalizeName(std::string_view name);

}  // namespace dns
