// The operator's page on keys and signatures, run as it stands, and the built-in keys and mirrors the programs carry.
#include <gtest/gtest.h>

#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "config/product.hpp"
#include "doctor/updcore/manifest.hpp"
#include "lab/testing/scratch.hpp"
#include "lab/testing/testing.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"

namespace doctor::updcore {
namespace {

using namespace std::chrono_literals;

// The fenced sh blocks of a Markdown page, in their order.
std::vector<std::string> shellBlocks(std::string_view page) {
  std::vector<std::string> blocks;
  std::optional<std::string> open;
  for (auto line : text::Split(page, "\n")) {
    if (!open && line == "```sh") {
      open.emplace();
    } else if (open && line == "```") {
      blocks.push_back(std::move(*open));
      open.reset();
    } else if (open) {
      *open += std::string(line) + "\n";
    }
  }
  return blocks;
}

TEST(Releasing, TheCommandsOfThisPageMakeAKeyAndASignatureThatVerify) {
  if (labtest::UnderWine() || !files::Exists("/usr/bin/openssl")) GTEST_SKIP() << "needs the openssl tool";
  auto page = files::ReadFile(std::string(ORV_DOCS) + "/releasing.md", 1 << 20);
  ASSERT_TRUE(page);
  auto blocks = shellBlocks(*page);
  ASSERT_GE(blocks.size(), 4u);

  labtest::Scratch dir("orv-release-");
  std::string manifest = R"({"kind":"client","seq":3,"notAfter":"2090-01-01T00:00:00Z","entries":[]})";
  ASSERT_TRUE(files::WriteFile(dir / "manifest.json", manifest));
  for (const std::string& block : blocks) {
    auto run = proc::Run(base::Context::Background().WithTimeout(60s),
                         {.program = "/bin/sh", .args = {"-e", "-c", block}, .dir = dir.path()});
    ASSERT_TRUE(run) << block;
    EXPECT_EQ(run->exitCode, 0u) << block << run->err;
  }

  auto pub = files::ReadFile(dir / "update-key.pub.b64", 1024);
  ASSERT_TRUE(pub);
  auto keys = ParseKeys({std::string(text::TrimSpace(*pub))});
  ASSERT_TRUE(keys) << *pub;
  auto sig = files::ReadFile(dir / "manifest.json.sig", 1024);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(VerifySignature(*keys, manifest, *sig));
  EXPECT_TRUE(ParseClientManifest(manifest));
}

TEST(Releasing, BuiltInKeysAndMirrorsPassTheirChecks) {
  const auto& p = product::Get();
  auto keys = ParseKeys(p.updateKeys);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 2u);
  for (const auto& base : p.mirrors.client) EXPECT_TRUE(ValidMirror(base) && base.ends_with("/client/update/")) << base;
  for (const auto& base : p.mirrors.doctor) EXPECT_TRUE(ValidMirror(base) && base.ends_with("/client/doctor/")) << base;
}

}  // namespace
}  // namespace doctor::updcore
