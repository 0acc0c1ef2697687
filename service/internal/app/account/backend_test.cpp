// Backend calls on their routes, against the lab's backend: the connections each route's client keeps.
#include "service/internal/app/account/backend.hpp"

#include "service/internal/app/account/lab_test.hpp"

namespace app {
namespace {

// The value of a recorded request's member, or of one of its headers.
std::string recorded(const json::Value& request, std::string_view member, std::string_view header = {}) {
  const json::Value* v = request.Find(member);
  if (v && !header.empty()) v = v->Find(header);
  const std::string* s = v ? v->AsString() : nullptr;
  return s ? *s : std::string();
}

// The plain route keeps the backend client's connection for its next call; an attempt past the tunnel opens its own
// for each call, keeps none, and over HTTP/1.1 asks for each to be closed.
TEST_F(AccountLab, OnlyThePlainRouteKeepsItsConnection) {
  http::ClientOptions o = clientapi::testlab::LabOptions();
  o.protocol = http::Protocol::kHttp1;
  o.idle = {.keep = 30s, .max = 2};
  auto s = start([&o](Deps& d) {
    d.API = std::make_shared<const clientapi::Client>(clientapi::Client{
        .Base = d.API->Base, .HTTP = std::make_shared<const http::Client>(o), .DeviceKey = d.API->DeviceKey});
    d.DirectDial = [dial = o.dial](const base::Context& ctx, std::string_view address, bool) {
      return dial(ctx, "tcp4", address);
    };
  });
  for (APIRoute route : {APIRoute{}, APIRoute{{}, true}}) {
    clientapi::Client api = s->backend().ClientFor(route);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(api.Rev(base::Context::Background().WithTimeout(20s), ""));
  }

  json::Array requests = labctl::Requests("api.orvanta.test", "/client/v1/rev").value_or(json::Array{});
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(recorded(requests[0], "peer"), recorded(requests[1], "peer"));
  EXPECT_NE(recorded(requests[2], "peer"), recorded(requests[3], "peer"));
  for (size_t i = 0; i < requests.size(); ++i)
    EXPECT_EQ(recorded(requests[i], "headers", "connection"), i < 2 ? "" : "close") << i;
}

}  // namespace
}  // namespace app
