// The operator's page on keys, manifests and signatures, run and read as it stands, and the built-in keys and mirrors
// the programs carry.
#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/text/encoding.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "config/product.hpp"
#include "doctor/update/manifest.hpp"
#include "doctor/updcore/manifest.hpp"
#include "lab/testing/scratch.hpp"
#include "lab/testing/testing.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"

namespace doctor::updcore {
namespace {

using namespace std::chrono_literals;

// The fenced blocks of one language of a Markdown page, in their order.
std::vector<std::string> blocksOf(std::string_view page, std::string_view language) {
  const std::string fence = "```" + std::string(language);
  std::vector<std::string> blocks;
  // Empty means outside a block; holding an empty text means inside a block that has no lines yet.
  std::optional<std::string> open;
  for (auto line : text::Split(page, "\n")) {
    // The whole line must equal the fence, so "```shell" does not open an "sh" block. Blocks of
    // other languages are passed over, because their closing fence finds nothing open.
    if (!open && line == fence) {
      open.emplace();
    } else if (open && line == "```") {
      blocks.push_back(std::move(*open));
      open.reset();
    } else if (open) {
      *open += std::string(line) + "\n";
    }
  }
  // A block still open at the end of the page is dropped.
  return blocks;
}

TEST(Releasing, TheCommandsOfThisPageMakeAKeyAndASignatureThatVerify) {
  if (labtest::UnderWine() || !files::Exists("/usr/bin/openssl")) GTEST_SKIP() << "needs the openssl tool";
  auto page = files::ReadFile(std::string(ORV_DOCS) + "/releasing.md", 1 << 20);
  ASSERT_TRUE(page);
  auto blocks = blocksOf(*page, "sh");
  ASSERT_GE(blocks.size(), 4u);
  auto examples = blocksOf(*page, "json");
  ASSERT_EQ(examples.size(), 2u) << "the client's and the doctor's manifest";

  // The page's own manifests pass the programs' checks, and its client manifest names the installer the page makes.
  auto client = ParseClientManifest(examples[0]);
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_EQ(client->entries.size(), 1u);
  auto doctor = update::ParseManifest(examples[1]);
  ASSERT_TRUE(doctor) << doctor.error().Message();
  EXPECT_EQ(doctor->entries.size(), 1u);

  labtest::Scratch dir("orv-release-");
  const std::string& manifest = examples[0];
  // The file gets exactly the bytes of the example, since the signature made over it is verified
  // against the same string below.
  ASSERT_TRUE(files::WriteFile(dir / "manifest.json", manifest));
  // The blocks run in page order in one folder, each in a new shell: files carry over from one to
  // the next, shell variables do not. With -e a block stops at its first failing command.
  for (const std::string& block : blocks) {
    auto run = proc::Run(base::Context::Background().WithTimeout(60s),
                         {.program = "/bin/sh", .args = {"-e", "-c", block}, .dir = dir.path()});
    ASSERT_TRUE(run) << block;
    EXPECT_EQ(run->exitCode, 0u) << block << run->err;
  }

  auto pub = files::ReadFile(dir / "update-key.pub.b64", 1024);
  ASSERT_TRUE(pub);
  // The key is text, so surrounding white space may go. The signature below is passed on
  // untouched: it is raw bytes, and trimming could cut off one that looks like a space.
  auto keys = ParseKeys({std::string(text::TrimSpace(*pub))});
  ASSERT_TRUE(keys) << *pub;
  auto sig = files::ReadFile(dir / "manifest.json.sig", 1024);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(VerifySignature(*keys, manifest, *sig));
  auto installer = files::ReadFile(dir / client->entries[0].path, 1024);
  ASSERT_TRUE(installer) << client->entries[0].path;
  // Size and hash printed in the page's manifest must match the file its commands produce, so a
  // change to either on the page needs the other updated.
  EXPECT_EQ(static_cast<int64_t>(installer->size()), client->entries[0].size);
  EXPECT_EQ(text::Hex(crypto::Sha256(crypto::AsBytes(*installer))), client->entries[0].sha256);
}

TEST(Releasing, BuiltInKeysAndMirrorsPassTheirChecks) {
  const auto& p = product::Get();
  auto keys = ParseKeys(p.updateKeys);
  ASSERT_TRUE(keys);
  // The count is pinned, so adding or retiring a built-in key means changing this test as well.
  EXPECT_EQ(keys->size(), 2u);
  for (const auto& base : p.mirrors.client) EXPECT_TRUE(ValidMirror(base) && base.ends_with("/client/update/")) << base;
  for (const auto& base : p.mirrors.doctor) EXPECT_TRUE(ValidMirror(base) && base.ends_with("/client/doctor/")) << base;
}

}  // namespace
}  // namespace doctor::updcore
