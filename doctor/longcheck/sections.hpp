// The long test's sections: each measures one thing within the context it is given and appends its rows.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/report.hpp"
#include "doctor/collect/options.hpp"
#include "doctor/collect/snapshot.hpp"
#include "doctor/longcheck/longcheck.hpp"
#include "doctor/probe/deep.hpp"
#include "doctor/probe/env.hpp"
#include "doctor/update/child.hpp"
#include "net/socket.hpp"

namespace doctor::longcheck {

// One transfer over a dial function (a SOCKS5 inbound or a host's core): "ok" with its size and speed, "stalled_at"
// with the bytes that came before nothing more did for stallAfter, "timeout" without an answer, or "error".
struct Transfer {
  std::string out;
  std::string detail;
  int64_t got = 0;
};
// A cap above 0 ends a transfer as "ok" once that many bytes came.
Transfer longTransfer(const base::Context& ctx, net::DialFunc dial, const std::string& url, base::Duration stallAfter,
                      int64_t cap = 0);

// The deny list names the host, compared without case and without the brackets of an IPv6 literal.
bool deniedHost(const std::vector<std::string>& deny, std::string_view host);

class Sections {
 public:
  Sections(probe::NetEnv env, const update::Options& options, const longTuning& tuning,
           const collect::Snapshot& snapshot, std::function<int64_t()> elapsedMs);

  // Runs one section until it is done or ctx ends; what it measured stays, also when it was cut short.
  void run(const base::Context& ctx, std::string_view section);
  // One row that says why the section measured nothing.
  void skip(std::string_view section, std::string_view reason);
  void fillEnv(ipc::LongEnv& env) const;
  std::vector<ipc::LongRow> takeRows();

 private:
  void env(const base::Context& ctx);
  void dns(const base::Context& ctx);
  void raw(const base::Context& ctx, std::string_view section, std::string_view sni, int tries);
  // The long transfer through each of the servers, one run of the core for all of them; var names each variant.
  void tunnel(const base::Context& ctx, std::string_view section, std::vector<probe::DeepServer> servers,
              std::vector<std::string> vars);
  void tunnelAB(const base::Context& ctx);
  void balancers(const base::Context& ctx);
  base::Result<std::string> autoConfig(const collect::ProfileConfig& profile, int port, const std::string& user,
                                       const std::string& pass) const;
  void control(const base::Context& ctx);
  void path(const base::Context& ctx);

  void add(ipc::LongRow row);
  // One long transfer, counted in the bytes; capped on a metered network.
  Transfer transfer(const base::Context& ctx, net::DialFunc dial);
  // The host's own core on the configuration without its inbound; the tag of the removed inbound goes with it.
  base::Result<collect::CoreDialerPtr> openHostCore(const base::Context& ctx, const std::string& config);
  static net::DialFunc dialSocks(const std::string& socks);
  std::vector<probe::DeepServer> servers(bool cdn) const;

  probe::NetEnv env_;
  const update::Options& options_;
  const longTuning& tuning_;
  const collect::Snapshot& snapshot_;
  std::function<int64_t()> elapsedMs_;
  probe::DeepPlan plan_;
  std::set<std::string, std::less<>> kyrgyzHosts_;

  mutable std::mutex mu_;
  std::vector<ipc::LongRow> rows_;
  std::string xray_;
  std::vector<ipc::LongProvider> providers_;
  int64_t bytes_ = 0;
};

}  // namespace doctor::longcheck
