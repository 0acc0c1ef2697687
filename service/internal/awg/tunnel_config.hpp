// A games server entry as a tunnel sees it: the checks it must pass, and the two configuration texts that set up the
// device (its own settings, then the server as its peer).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/clientapi/awg.hpp"
#include "service/internal/awg/keys.hpp"

namespace awg {

// The first rule the entry breaks, or nothing. The texts name the rule so that the status can show it.
base::Status checkConfig(const clientapi::AWGServer* entry);

struct DeviceTexts {
  std::string device;  // private key, junk packets, sizes, headers, header protection
  std::string peer;    // the server: key, endpoint, keep-alive, routes
};

// The texts for the entry with the device's key (null: none yet). They hold the private key: the caller wipes them.
Result<DeviceTexts> uapi(const clientapi::AWGServer* entry, const Key* key);

// The peer changes of a keep-alive kick, applied in order: the interval from 0 to a value makes an up device send a
// keep-alive at once, and a tunnel configured without keep-alive ends with it off again.
std::vector<std::string> kickTexts(std::string_view peerHex, int keepalive);

// A configuration step the device refused, by its code alone: the device's own text may quote the settings.
base::Error ipcError(std::string_view step, const base::Error& deviceError);

}  // namespace awg
