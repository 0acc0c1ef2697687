// The entry codes of the proxy core's geo IP file, which decide which geo IP rules a configuration may name.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <span>
#include <string>

#include "base/error.hpp"

namespace geodat {

// A source of bytes: fills some of the buffer and gives how much; zero at the end of the data.
using Reader = std::function<base::Result<size_t>(std::span<char>)>;

// The codes exactly as the file spells them. The file holds tens of megabytes; only the head of each entry is looked
// at, through one small buffer. Any fault gives the error and no codes.
base::Result<std::set<std::string>> ReadCodes(const Reader& read);
// The same for a file; an open failure is returned unchanged.
base::Result<std::set<std::string>> Codes(const std::string& path);

}  // namespace geodat
