// The update store on real private folders: the seen number that never goes down, the state's repair, the saved
// manifest's checks, failure and back-off records, verified downloads and the folder's own checks.
#include "doctor/updcore/store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

#include "base/crypto/hash.hpp"
#include "base/text/encoding.hpp"
#include "doctor/trust/trust.hpp"
#include "doctor/updcore/signer_test.hpp"
#include "lab/testing/scratch.hpp"
#include "os/files/acl.hpp"

namespace doctor::updcore {
namespace {

using namespace std::chrono_literals;
using testkeys::ManifestText;
using testkeys::Signer;

// Keeps the warnings a store writes.
class Warnings : public base::LogSink {
 public:
  void Write(base::Level, std::string_view message, std::span<const base::Field>) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string sha256Hex(std::string_view data) { return text::Hex(crypto::Sha256(crypto::AsBytes(data))); }

// A stream that hands out a text in small pieces, then the end or a failure.
Reader readerOf(std::string data, bool breakOff = false) {
  auto at = std::make_shared<size_t>(0);
  return [data = std::move(data), at, breakOff](std::span<char> buf) -> base::Result<size_t> {
    if (*at == data.size()) {
      if (breakOff) return base::Fail("reset", base::errc::kReset);
      return base::Fail("end", base::errc::kEof);
    }
    size_t n = std::min({buf.size(), data.size() - *at, size_t(7)});
    std::copy_n(data.data() + *at, n, buf.data());
    *at += n;
    return n;
  };
}

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    store_.Dir = files::Join(files::Join(files::Join(scratch_.path(), "ProgramData"), "OrvantaVPN"), "doctor");
    store_.Keys = {signer_.key};
    store_.Now = [this] { return now_; };
    store_.Log = warnings_;
    store_.What = "клиента";
    store_.Parse = ParseClientManifest;
    auto made = store_.Ensure();
    ASSERT_TRUE(made) << made.error().Message();
  }
  std::string path(std::string_view name) const { return files::Join(store_.Dir, name); }
  void saveManifest(int64_t seq) {
    std::string raw = ManifestText(seq);
    ASSERT_TRUE(store_.SaveManifest(raw, signer_.sign(raw), *ParseClientManifest(raw)));
  }
  void writeState(std::string_view text) { ASSERT_TRUE(store_.WriteAtomic(kStateFile, text)); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    auto entries = files::List(store_.Dir);
    for (const auto& e : *entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  labtest::Scratch scratch_{"orv-updstore-"};
  Signer signer_;
  base::WallTime now_ = base::WallTime(std::chrono::seconds(1'800'000'000));
  std::shared_ptr<Warnings> warnings_ = std::make_shared<Warnings>();
  Store<ClientManifest> store_;
};

TEST_F(StoreTest, SeenNumberNeverGoesDown) {
  auto first = store_.ReadState();
  EXPECT_TRUE(first.error);
  EXPECT_EQ(first.state.seq, 0);

  writeState(R"({"seq":9,"lastOk":5})");
  EXPECT_EQ(store_.State().seq, 9);
  EXPECT_EQ(store_.State().lastOk, 5);
  // An older copy of the file put back, or the file deleted, cannot lower the number.
  writeState(R"({"seq":5})");
  EXPECT_EQ(store_.State().seq, 9);
  ASSERT_TRUE(files::RemoveFile(path(kStateFile)));
  EXPECT_EQ(store_.State().seq, 9);
  ASSERT_TRUE(store_.SaveState(FileState{.seq = 3}));
  EXPECT_EQ(json::Decode<FileState>(*files::ReadFile(path(kStateFile), 1 << 20))->seq, 9);
}

TEST_F(StoreTest, DamagedStateIsRepairedFromTheSavedManifest) {
  saveManifest(7);
  for (const std::string& damaged : {std::string("не json"), std::string(kStateLimit + 1, ' ')}) {
    Store<ClientManifest> fresh;  // a new program: nothing seen yet
    fresh.Dir = store_.Dir;
    fresh.Keys = store_.Keys;
    fresh.Now = store_.Now;
    fresh.Log = warnings_;
    fresh.What = "клиента";
    fresh.Parse = ParseClientManifest;
    writeState(damaged);
    auto read = fresh.ReadState();
    EXPECT_TRUE(read.error);
    EXPECT_EQ(read.state.seq, 7);
    EXPECT_TRUE(read.state.failed.empty());
    ASSERT_TRUE(fresh.SaveState(read.state));
    EXPECT_TRUE(json::Decode<FileState>(*files::ReadFile(path(kStateFile), 1 << 20)));
  }
  EXPECT_EQ(warnings_->lines(),
            std::vector<std::string>(2,
                                     "файл состояния обновлений клиента не прочитан, номер взят из сохранённого "
                                     "манифеста"));
}

TEST_F(StoreTest, SavedManifestIsBelievedOnlyAsMuchAsAFetchedOne) {
  saveManifest(4);
  auto loaded = store_.LoadManifest();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->raw, ManifestText(4));
  EXPECT_TRUE(store_.Manifest());

  writeState(R"({"seq":5})");
  EXPECT_EQ(store_.Manifest().error().Message(), "сохранённый манифест старее уже виденного");

  Signer other;
  std::string raw = ManifestText(6);
  ASSERT_TRUE(store_.WriteAtomic(kManifestFile, fmt::format(R"({{"manifest":"{}","sig":"{}"}})", text::Base64(raw),
                                                            text::Base64(other.sign(raw)))));
  EXPECT_EQ(store_.LoadManifest().error().Message(), "подпись не сошлась");
  ASSERT_TRUE(store_.WriteAtomic(kManifestFile, "[]"));
  EXPECT_EQ(store_.LoadManifest().error().Message(), "сохранённый манифест не разобран");
}

TEST_F(StoreTest, SeenManifestGivesTheSavedBytesOfTheHigherNumber) {
  saveManifest(7);
  auto seen = store_.SeenManifest(5);
  EXPECT_EQ(seen.seq, 7);
  EXPECT_EQ(seen.raw, ManifestText(7));
  seen = store_.SeenManifest(7);
  EXPECT_EQ(seen.raw, ManifestText(7));
  seen = store_.SeenManifest(9);
  EXPECT_EQ(seen.seq, 9);
  EXPECT_EQ(seen.raw, "");
}

TEST(FileState, FailedNow) {
  base::WallTime now(std::chrono::seconds(1'800'000'000));
  auto at = [&](base::Duration ago) {
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() - ago).count();
  };
  struct Row {
    int count;
    base::Duration ago;
    bool blocked;
  };
  for (Row r : {Row{2, 23h + 59min, true}, Row{2, 24h, false}, Row{3, 24h * 365, true}, Row{1, 1min, true}}) {
    FileState s{.failed = {{"7", FailRec{.at = at(r.ago), .count = r.count}}}};
    EXPECT_EQ(s.FailedNow("7", now), r.blocked) << r.count;
  }
  EXPECT_FALSE(FileState{}.FailedNow("7", now));
}

TEST_F(StoreTest, FailureRecordsCount) {
  store_.MarkFailed("12", "crash");
  store_.MarkFailed("12", "hang");
  auto rec = store_.State().failed.at("12");
  EXPECT_EQ(rec.count, 2);
  EXPECT_EQ(rec.reason, "hang");
  EXPECT_EQ(rec.at, 1'800'000'000);
}

TEST_F(StoreTest, DownloadBackOffDoublesUpToItsCapAndForgetsFilesNoLongerOffered) {
  FileRef a{.Key = "1.4.0", .Sha256 = std::string(64, 'a'), .Size = 1, .Path = "a"};
  FileRef b{.Key = "1.5.0", .Sha256 = std::string(64, 'b'), .Size = 1, .Path = "b"};
  int64_t now = 1'800'000'000;
  std::vector<std::pair<base::Duration, base::Duration>> windows = {{1h, 75min}, {2h, 150min}, {4h, 5h},  {8h, 10h},
                                                                    {16h, 20h},  {24h, 30h},   {24h, 30h}};
  for (auto [low, high] : windows) {
    store_.MarkDownload(a, {a, b}, "hash");
    auto rec = store_.State().downloads.at(a.DownloadKey());
    EXPECT_GE(rec.until, now + std::chrono::duration_cast<std::chrono::seconds>(low).count());
    EXPECT_LE(rec.until, now + std::chrono::duration_cast<std::chrono::seconds>(high).count());
    EXPECT_EQ(rec.reason, "hash");
  }
  store_.MarkDownload(b, {a, b}, "tcp");
  store_.MarkDownload(b, {b}, "tcp");
  auto downloads = store_.State().downloads;
  EXPECT_FALSE(downloads.contains(a.DownloadKey()));
  EXPECT_EQ(downloads.at(b.DownloadKey()).count, 2);
  store_.ClearDownload(b);
  EXPECT_TRUE(store_.State().downloads.empty());
}

TEST_F(StoreTest, InstallKeepsOnlyAMatchingFile) {
  std::string body = "kvelo-doctor build 2";
  FileRef ref{.Key = "2", .Sha256 = sha256Hex(body), .Size = int64_t(body.size()), .Path = "kvelo-doctor-2.exe"};
  struct Case {
    std::string name;
    Reader read;
    std::string error;
  };
  std::vector<Case> cases = {
      {"one byte more", readerOf(body + "!"), "размер файла не совпал с манифестом"},
      {"one byte less", readerOf(body.substr(1)), "размер файла не совпал с манифестом"},
      {"broken", readerOf(body.substr(0, 5), true), "связь оборвалась во время скачивания: reset"},
      {"flipped", readerOf("Kvelo-doctor build 2"), "sha256 файла не совпал с манифестом"},
  };
  for (const Case& c : cases) {
    auto st = store_.Install(ref, c.read);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.name;
    EXPECT_TRUE(names().empty()) << c.name;  // neither the file nor a temporary one
  }

  ASSERT_TRUE(store_.Install(ref, readerOf(body)));
  EXPECT_TRUE(store_.OnDisk(ref));
  auto opened = store_.Verified(ref);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->Close());
}

TEST_F(StoreTest, VerifiedRemovesAFileThatNoLongerMatches) {
  std::string body(100000, 'x');
  FileRef ref{.Key = "2", .Sha256 = sha256Hex(body), .Size = int64_t(body.size()), .Path = "kvelo-doctor-2.exe"};
  ASSERT_TRUE(store_.Install(ref, readerOf(body)));
  body[5000] = 'y';
  ASSERT_TRUE(store_.WriteAtomic(ref.Path, body));
  EXPECT_EQ(store_.Verified(ref).error().Message(), "файл версии не совпал с манифестом");
  EXPECT_FALSE(files::Exists(path(ref.Path)));
  // A missing file is no reason to remove anything.
  EXPECT_FALSE(store_.Verified(ref));
  // A file anyone may change is not ours any more.
  ASSERT_TRUE(store_.Install(ref, readerOf(std::string(100000, 'x'))));
  ASSERT_TRUE(files::SetSecurity(path(ref.Path), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)"));
  EXPECT_FALSE(store_.OnDisk(ref));
  EXPECT_FALSE(files::Exists(path(ref.Path)));
  // A link in the file's place is never followed, even to a matching file: the link goes, its target stays.
  std::string outside = scratch_ / "outside.exe";
  ASSERT_TRUE(files::WriteFile(outside, std::string(100000, 'x')));
  if (files::CreateLink(outside, path(ref.Path))) {
    EXPECT_FALSE(store_.OnDisk(ref));
    EXPECT_FALSE(files::Lstat(path(ref.Path)));
    EXPECT_TRUE(files::Exists(outside));
  }
}

TEST_F(StoreTest, CleanTmpRemovesOnlyOldTemporaryFiles) {
  std::string tmp = store_.TmpName();
  ASSERT_TRUE(trust::createPrivate(tmp)->Close());
  ASSERT_TRUE(store_.WriteAtomic("keep.bin", "x"));
  auto real = base::WallTime::clock::now();
  now_ = real + 59min;
  store_.CleanTmp();
  EXPECT_TRUE(files::Exists(tmp));
  now_ = real + 61min;
  store_.CleanTmp();
  EXPECT_FALSE(files::Exists(tmp));
  EXPECT_TRUE(files::Exists(path("keep.bin")));
}

TEST_F(StoreTest, AForeignFolderIsSetAsideAndMadeAgain) {
  ASSERT_TRUE(store_.WriteAtomic("old.bin", "x"));
  ASSERT_TRUE(files::SetSecurity(store_.Dir, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)"));
  ASSERT_TRUE(store_.Ensure());
  EXPECT_TRUE(names().empty());
  std::vector<std::string> aside;
  auto entries = files::List(files::DirName(store_.Dir));
  for (const auto& e : *entries) {
    if (e.name.starts_with("doctor.bad-")) aside.push_back(e.name);
  }
  ASSERT_EQ(aside.size(), 1u);
  // doctor.bad-20261214T093005-a1b2c3
  EXPECT_EQ(aside[0].size(), std::string("doctor.bad-20261214T093005-a1b2c3").size()) << aside[0];
  EXPECT_EQ(warnings_->lines(), std::vector<std::string>{"чужая папка отложена в сторону"});
}

}  // namespace
}  // namespace doctor::updcore
