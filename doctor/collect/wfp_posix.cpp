// The native target has no filtering platform: the section fails as on a Windows without its client library.
#include "base/syserr.hpp"
#include "doctor/collect/wfp.hpp"

namespace doctor::collect {

// The system code for an entry point that a library lacks.
constexpr uint32_t kProcNotFound = 127;

base::Result<std::unique_ptr<WFPEngine>> wfpOpen() {
  return base::Wrap("WFP недоступен", base::SystemError("fwpuclnt.dll", kProcNotFound));
}

base::Result<std::vector<SavedFilter>> wfpSaveFilters(const std::vector<std::string>&) {
  return base::Fail(wfpOpen().error());
}

base::Status wfpDeleteFilter(std::string_view) { return base::Fail(wfpOpen().error()); }

base::Status wfpAddFilter(const SavedFilter&) { return base::Fail(wfpOpen().error()); }

}  // namespace doctor::collect
