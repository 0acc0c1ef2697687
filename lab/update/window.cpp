// The lab's stand-in for the desktop window during an update, installed as the install folder's OrvantaVPN.exe so
// that the service takes it for the window of this installation.
//   OrvantaVPN.exe check        starts a check for updates
//   OrvantaVPN.exe apply        notes the window as shown, applies the version that is ready and stays connected
//                               until the service goes, as an open window would
//   OrvantaVPN.exe ack ID       acknowledges the install result ID
//   OrvantaVPN.exe [--hidden]   a relaunch: appends one line to C:\users\Public\orv-window.log and ends
// Answers are printed as one line of JSON each; exit 0 on success, 1 on an error answer, 2 when the channel fails.
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/json/record.hpp"
#include "core/ipc/conn.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/update.hpp"
#include "desktop/src/transport/transport.hpp"

namespace {

using namespace std::chrono_literals;

int fail(const std::string& why) {
  std::fprintf(stderr, "window: %s\n", why.c_str());
  return 2;
}

// One request and its answer on an open connection; events in between are skipped.
struct Caller {
  ipc::Conn& conn;
  const base::Context& ctx;
  int64_t next = 1;

  base::Result<ipc::Response> call(const std::string& method, const std::string& params) {
    ipc::Request req{.id = next++, .method = method};
    if (!params.empty()) {
      auto raw = json::Raw::From(params);
      if (!raw) return base::Fail(raw.error());
      req.params = std::move(*raw);
    }
    if (auto w = conn.WriteJSON(ctx, req); !w) return base::Fail(w.error());
    for (;;) {
      auto frame = conn.ReadFrame(ctx);
      if (!frame) return base::Fail(frame.error());
      auto answer = json::Decode<ipc::Response>(*frame);
      if (answer && answer->id == req.id) return *answer;
    }
  }
};

std::string text(const ipc::Response& r) {
  if (r.error) return json::Encode(*r.error);
  return std::string(r.result.text());
}

base::Result<ipc::UpdateStatus> status(Caller& c, const std::string& method, const std::string& params) {
  auto answer = c.call(method, params);
  if (!answer) return base::Fail(answer.error());
  if (answer->error) return base::Fail(text(*answer));
  auto s = json::Decode<ipc::UpdateStatus>(answer->result.text());
  if (!s) return base::Fail(s.error());
  return *s;
}

// Applies the version that is ready; the window stays shown while the service lives.
int apply(Caller& c) {
  auto shown = status(c, "update.status", R"({"shown":true})");
  if (!shown) return fail(shown.error().Message());
  auto applied = c.call("update.apply", "");
  if (!applied) return fail(applied.error().Message());
  std::printf("%s\n", text(*applied).c_str());
  std::fflush(stdout);
  if (applied->error) return 1;
  // An open window stays connected until the service stops for the installation.
  while (c.conn.ReadFrame(c.ctx)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command.empty() || command == "--hidden") {
    std::ofstream log("C:\\users\\Public\\orv-window.log", std::ios::app);
    log << "launched" << (command.empty() ? "" : " hidden") << "\n";
    return 0;
  }
  auto ctx = base::Context::Background().WithTimeout(command == "apply" ? 600s : 60s);
  auto pipe = transport::Open(ctx);
  if (!pipe) return fail(pipe.error().Message());
  ipc::Conn conn(**pipe);
  Caller c{conn, ctx};
  if (command == "apply") return apply(c);
  if (command == "check") {
    auto checked = status(c, "update.check", "");
    if (!checked) return fail(checked.error().Message());
    std::printf("%s\n", json::Encode(*checked).c_str());
    return 0;
  }
  if (command == "ack" && argc == 3) {
    auto acked = c.call("update.status", std::string(R"({"ack":")") + argv[2] + "\"}");
    if (!acked) return fail(acked.error().Message());
    std::printf("%s\n", text(*acked).c_str());
    return acked->error ? 1 : 0;
  }
  return fail("usage: OrvantaVPN.exe check | apply | ack ID | [--hidden]");
}
