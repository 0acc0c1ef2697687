/*
 * Runs the sink and the rotator against real files in a temporary folder. The sink test follows
 * bytes from Write through line cutting and cleaning to the ring, the file and the callback. The
 * rotator tests use a limit of 10 bytes, so that two short writes are enough to make a rotation
 * due.
 */
#include "service/internal/logs/sink.hpp"

#include <gtest/gtest.h>

#include "os/files/files.hpp"

namespace logs {
namespace {

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    // The fixture's address keeps the folders of live fixtures apart; one left by an earlier run
    // at the same address is removed first.
    dir_ = files::Join(files::TempDir(), "logs-test-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    ASSERT_TRUE(files::RemoveAll(dir_));
    ASSERT_TRUE(files::CreateDirs(dir_));
  }
  void TearDown() override { static_cast<void>(files::RemoveAll(dir_)); }
  // A file that cannot be read gives "-", which tells a missing backup from an empty one.
  std::string read(const std::string& name) { return files::ReadFile(files::Join(dir_, name), 1 << 24).value_or("-"); }
  std::string dir_;
};

using SinkTest = TempDir;
using RotatorTest = TempDir;

TEST_F(SinkTest, EmitsWholeCleanLinesToEveryReceiverInOrder) {
  Ring ring(10);
  // A size of 0 selects the 2 MiB default, so nothing rotates here, and Open has to create the
  // subfolder itself.
  auto file = Rotator::Open(files::Join(dir_, "журнал/service.log"), 0, 3);
  ASSERT_TRUE(file) << file.error().Message();
  Sink sink(&ring, file->get(), nullptr);
  std::vector<std::string> published;
  sink.SetOnLine([&](const std::string& l) { published.push_back(l); });

  // The line of spaces is dropped, and "fou" waits in the buffer until the next write completes
  // it.
  sink.Write("one 192.168.0.1\ntwo\r\r\n   \nthree\nfou");
  EXPECT_EQ(ring.Tail(0), (std::vector<std::string>{"one x.x.x.x", "two", "three"}));
  sink.Write("r\n");
  sink.Write(std::string(9000, 'g'));  // no line feed: gone out as one line once past 8192 bytes
  sink.Write("tail");
  sink.Flush();
  // The six are one, two, three, four, the long run and the flushed tail.
  ASSERT_EQ(published.size(), 6u);
  EXPECT_EQ(published[3], "four");
  EXPECT_EQ(published[5], "tail");
  EXPECT_EQ(read("журнал/service.log").substr(0, 26), "one x.x.x.x\ntwo\nthree\nfour");
}

TEST_F(RotatorTest, KeepsThreeBackupsNewestFirst) {
  auto r = Rotator::Open(files::Join(dir_, "service.log"), 10, 3);
  ASSERT_TRUE(r);
  // Each write after the first would make 16 bytes, so it rotates. After six writes "a" and "b"
  // have dropped off the end.
  for (char c = 'a'; c <= 'f'; ++c) ASSERT_TRUE((*r)->Write(std::string(8, c)));
  EXPECT_EQ(read("service.log"), "ffffffff");
  EXPECT_EQ(read("service.log.1"), "eeeeeeee");
  EXPECT_EQ(read("service.log.3"), "cccccccc");
  EXPECT_EQ(read("service.log.4"), "-");
}

TEST_F(RotatorTest, AFileHeldByAnotherProgramIsAppendedToWithoutLosingBackups) {
  std::string path = files::Join(dir_, "service.log");
  auto r = Rotator::Open(path, 10, 3);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Write("aaaaaaaa"));
  ASSERT_TRUE((*r)->Write("bbbbbbbb"));
  files::OpenOptions reader;
  reader.share = files::kShareRead | files::kShareWrite;  // no delete sharing: the file cannot be renamed
  auto held = files::File::Open(path, reader);
  ASSERT_TRUE(held);
  // The first of these writes tries to rotate, fails and sets the ten-second pause. All five are
  // appended after the "b" bytes, and backup 1 keeps "a" because backups shift only after the
  // current file has moved.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*r)->Write("cccccccc"));
  EXPECT_EQ(read("service.log.1"), "aaaaaaaa");
  EXPECT_EQ(read("service.log"), "bbbbbbbb" + std::string(40, 'c'));
}

// A link in the log's place, to a file or to nowhere yet, leads no write out of the log's folder.
TEST_F(RotatorTest, NeverWritesThroughALink) {
  if (files::Separator() == '\\') GTEST_SKIP() << "Wine claims to make links and makes none";
  std::string outside = files::Join(dir_, "outside.txt"), nowhere = files::Join(dir_, "nowhere.txt");
  ASSERT_TRUE(files::WriteFile(outside, "чужое"));
  for (const auto& target : {outside, nowhere}) {
    std::string path = files::Join(dir_, "service.log");
    // Clears the link of the previous round; in the first round there is nothing to remove, so the
    // result is ignored.
    static_cast<void>(files::RemoveFile(path));
    ASSERT_TRUE(files::CreateLink(target, path));
    auto r = Rotator::Open(path, 10, 3);
    // Open may refuse the link or not; what counts is that neither target is touched, as checked
    // below.
    if (r) static_cast<void>((*r)->Write("строка"));
  }
  EXPECT_EQ(read("outside.txt"), "чужое");
  EXPECT_FALSE(files::Exists(nowhere));
}

}  // namespace
}  // namespace logs
