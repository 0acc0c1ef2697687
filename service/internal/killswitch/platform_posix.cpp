// The native target has no filtering platform: its engine keeps the session and its filters in memory, so that the
// service's kill-switch state behaves as on Windows while nothing on the machine is filtered.
#include <random>
#include <set>

#include "base/syserr.hpp"
#include "service/internal/killswitch/engine.hpp"

namespace killswitch {
namespace {

class memoryPlatform final : public platform {
 public:
  base::Status Open(const std::string&, const std::string&) override {
    open_ = true;
    return base::Ok();
  }
  base::Status AddProvider(const Guid&, const std::string&) override { return need(); }
  base::Status AddSublayer(const Guid&, const std::string&, const Guid&, uint16_t) override { return need(); }
  base::Status AddFilter(const filterSpec& filter) override {
    if (auto ok = need(); !ok) return ok;
    filters_.insert(filter.key.ToString());
    return base::Ok();
  }
  base::Status DeleteFilter(const Guid& key) override {
    if (filters_.erase(key.ToString()) == 0) return base::Fail(base::SystemError("FwpmFilterDeleteByKey0", kNotFound));
    return base::Ok();
  }
  base::Status Close() override {
    open_ = false;
    filters_.clear();
    return base::Ok();
  }
  base::Result<std::string> AppID(const std::string& path) override { return path; }
  base::Result<Guid> NewGuid() override {
    Guid g;
    g.data1 = static_cast<uint32_t>(rng_());
    g.data2 = static_cast<uint16_t>(rng_());
    g.data3 = static_cast<uint16_t>(rng_());
    for (auto& b : g.data4) b = static_cast<uint8_t>(rng_());
    return g;
  }
  std::string LongPath(const std::string& path) override { return path; }

 private:
  static constexpr uint32_t kNotFound = 0x80320003;  // the platform's "filter not found"
  base::Status need() const {
    if (!open_) return base::Fail(base::SystemError("WFP", base::win::kInvalidHandle));
    return base::Ok();
  }

  bool open_ = false;
  std::set<std::string> filters_;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace

std::unique_ptr<platform> systemPlatform() { return std::make_unique<memoryPlatform>(); }

}  // namespace killswitch
