// Natively there is no filtering platform to ask.
#include "lab/wine/wfp/wfp.hpp"

namespace labwfp {

bool Available() { return false; }
Judgement Classify(const Packet&) { return {}; }
uint32_t FilterCount() { return 0; }
void Watch(const std::function<void()>&) {}
void FailAdd(uint32_t, uint32_t) {}
base::Status Leave(const Leftover&) { return base::Fail("no filtering platform", base::errc::kUnsupported); }
void Clear() {}

base::Result<std::unique_ptr<ForeignPermit>> ForeignPermit::Add(const std::string&) {
  return base::Fail("no filtering platform", base::errc::kUnsupported);
}

}  // namespace labwfp
