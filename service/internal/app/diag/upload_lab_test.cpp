// A diagnosis report far over the upload limit, full of addresses and names, sent to the lab's backend: what arrives
// is masked and within the limit.
#include <gtest/gtest.h>

#include "doctor/upload/upload.hpp"
#include "service/internal/app/account/lab_test.hpp"
#include "service/internal/app/diag/runner_test.hpp"
#include "service/internal/app/diag/runs.hpp"

namespace app {
namespace {

// A report far over the limit, every row naming an address, a mail box and a user folder.
ipc::Report bulky() {
  ipc::Report r{.summary = "сеть в порядке"};
  std::string filler(900, 'x');
  for (int i = 0; i < 800; ++i)
    r.checks.push_back({.id = "net.row" + std::to_string(i),
                        .group = "net",
                        .title = "Строка",
                        .ok = true,
                        .detail = "шлюз 192.168.1." + std::to_string(i % 200 + 1) +
                                  ", почта ivan.petrov@mail.example, папка C:\\Users\\Ivan\\AppData " + filler});
  return r;
}

class UploadLab : public AccountLab {};

TEST_F(UploadLab, AnOversizedReportReachesTheBackendMaskedAndWithinTheLimit) {
  seed(kToken);
  auto d = deps();
  auto runner = std::make_shared<reportRunner>();
  runner->report = bulky();
  d.Dadude = runner;
  auto s = Service::New(&rec_, d).value();
  ASSERT_TRUE(s->Start());
  pairLogin(*s, kToken, kLink);

  auto started = call(*s, "doctor.run");
  auto id = member(started, "reportId");
  ASSERT_TRUE(isReportId(id)) << started.result.text();
  auto report = call(*s, "doctor.report", R"({"reportId":")" + id + R"("})");
  ASSERT_FALSE(report.error);
  ASSERT_GT(report.result.text().size(), doctor::upload::kReportMax);

  auto sent = call(*s, "doctor.send", R"({"reportId":")" + id + R"(","consent":true})");
  ASSERT_FALSE(sent.error) << sent.error->message;
  auto requests = labctl::Requests("api.orvanta.test", "/client/v1/report");
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 1u);
  std::string body = json::Write(*(*requests)[0].Find("body"));
  EXPECT_LE(body.size(), doctor::upload::kReportMax + 4096);  // the report within its limit, and the request's frame
  EXPECT_NE(body.find("сеть в порядке"), std::string::npos);
  for (std::string_view secret : {"192.168.1.", "ivan.petrov", "Ivan"})
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  s->Close();
}

}  // namespace
}  // namespace app
