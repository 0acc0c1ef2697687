// A client of the service's control channel for the lab's scripts, which reach the service's pipe only through a
// program of the same target: it opens the pipe as the desktop program does (the server checked), sends one request
// and prints the answer's result or error as one line of JSON.
//   pipecall METHOD [PARAMS]   exit 0 with a result, 1 with an error answer, 2 when the channel fails
#include <cstdio>
#include <string>

#include "base/json/record.hpp"
#include "core/ipc/conn.hpp"
#include "core/ipc/frame.hpp"
#include "desktop/src/transport/transport.hpp"

namespace {

using namespace std::chrono_literals;

int fail(const std::string& why) {
  std::fprintf(stderr, "pipecall: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return fail("usage: pipecall METHOD [PARAMS]");
  ipc::Request req{.id = 1, .method = argv[1]};
  if (argc == 3) {
    auto params = json::Raw::From(argv[2]);
    if (!params) return fail("PARAMS is no JSON: " + params.error().Message());
    req.params = std::move(*params);
  }
  auto ctx = base::Context::Background().WithTimeout(60s);
  auto pipe = transport::Open(ctx);
  if (!pipe) return fail(pipe.error().Message());
  ipc::Conn conn(**pipe);
  if (auto w = conn.WriteJSON(ctx, req); !w) return fail(w.error().Message());
  // Events may come first; the answer is the frame with our id.
  for (;;) {
    auto frame = conn.ReadFrame(ctx);
    if (!frame) return fail(frame.error().Message());
    auto answer = json::Decode<ipc::Response>(*frame);
    if (!answer || answer->id != req.id) continue;
    if (answer->error) {
      std::printf("%s\n", json::Encode(*answer->error).c_str());
      return 1;
    }
    std::printf("%s\n", answer->result.text().empty() ? "null" : std::string(answer->result.text()).c_str());
    return 0;
  }
}
