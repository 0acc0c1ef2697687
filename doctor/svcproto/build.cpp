// The doctor build that this program carries, as its service mode reports it.
#include <fmt/format.h>

#include "config/product.hpp"
#include "doctor/svcproto/svcproto.hpp"

namespace doctor::svcproto {

int64_t Build() { return product::Get().doctorBuild; }

std::string Mark() { return fmt::format("KVELO-DOCTOR-VERSION:build={}:proto={}:", Build(), kProto); }

}  // namespace doctor::svcproto
