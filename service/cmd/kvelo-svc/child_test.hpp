// The service program run as a child in the foreground debug mode, in a fresh data folder, and its control channel.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "core/ipc/conn.hpp"
#include "os/files/files.hpp"
#include "os/pipes/pipes.hpp"
#include "os/proc/cmdline.hpp"
#include "os/proc/proc.hpp"
#include "os/security/security.hpp"

namespace svc {

// A program beside the test program: "name.exe" on Windows, "name" natively.
inline std::string besideTests(const char* name) {
  std::string dir = files::ModuleDir().value();
  for (const std::string& candidate : {std::string(name) + ".exe", std::string(name)}) {
    std::string p = files::Join(dir, candidate);
    if (files::Exists(p)) return p;
  }
  return "";
}

inline bool onWindows() { return files::Separator() == '\\'; }

// A data folder and a pipe name of this test's own, removed afterwards.
class DebugRun {
 public:
  explicit DebugRun(const std::string& tag) {
    std::string id = std::to_string(security::CurrentProcessId()) + "-" + tag;
    data_ = files::Join(files::TempDir(), "kvelo-" + id);
    static_cast<void>(files::RemoveAll(data_));
    sockDir_ = data_ + "-sock";
    pipe_ = onWindows() ? R"(\\.\pipe\kvelo-test-)" + id : files::Join(sockDir_, "kv.sock");
    if (!onWindows()) {
      EXPECT_TRUE(files::CreateDirs(sockDir_));
    }
  }
  ~DebugRun() {
    Stop();
    static_cast<void>(files::RemoveAll(data_));
    static_cast<void>(files::RemoveAll(sockDir_));
  }
  DebugRun(const DebugRun&) = delete;
  DebugRun& operator=(const DebugRun&) = delete;

  const std::string& data() const { return data_; }
  // The control channel's name: a pipe on Windows, a socket natively.
  const std::string& pipe() const { return pipe_; }
  std::string logText() const {
    return files::ReadFile(files::Join(files::Join(data_, "logs"), "service.log"), 4 << 20).value_or("");
  }

  // Starts the program (the service program beside the tests when none is named), with these variables added to
  // our environment, and waits until its channel answers.
  void Start(std::vector<std::string> extra = {}, std::string program = "", std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"debug", "-data", data_, "-socket", pipe_};
    args.insert(args.end(), extra.begin(), extra.end());
    if (program.empty()) program = besideTests("kvelo-svc");
    proc::Command command{.program = program, .args = args};
    if (!env.empty()) {
      command.env = proc::Environment();
      command.env->insert(command.env->end(), env.begin(), env.end());
    }
    auto child = proc::Process::Start(command);
    ASSERT_TRUE(child) << child.error().Message();
    child_ = std::move(*child);
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(30));
    base::Result<pipes::ConnPtr> conn = base::Fail("не начато");
    while (!ctx.Ended()) {
      conn = pipes::Dial(ctx, pipe_);
      if (conn) break;
      static_cast<void>(ctx.WithTimeout(std::chrono::milliseconds(20)).Sleep(std::chrono::milliseconds(20)));
    }
    ASSERT_TRUE(conn) << conn.error().Message();
    conn_ = std::move(*conn);
    framed_ = std::make_unique<ipc::Conn>(*conn_);
    // The pipe listens before the start is complete; an answer means the whole start is behind us.
    ASSERT_NE(Call(R"({"id":0,"method":"hello"})").find(R"("result")"), std::string::npos);
  }

  // One request and its answer, as a line.
  std::string Call(std::string_view line) {
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
    EXPECT_TRUE(framed_->WriteFrame(ctx, line));
    return framed_->ReadFrame(ctx).value_or("");
  }

  // The next frame, an answer or an event; empty when none comes within the wait.
  std::string Next(std::chrono::seconds wait) {
    auto ctx = base::Context::Background().WithTimeout(wait);
    return framed_->ReadFrame(ctx).value_or("");
  }

  // A further connection to the running program's channel.
  struct Other {
    pipes::ConnPtr conn;
    std::unique_ptr<ipc::Conn> framed;
    std::string Call(std::string_view line) {
      if (!framed) return "";
      auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
      EXPECT_TRUE(framed->WriteFrame(ctx, line));
      return framed->ReadFrame(ctx).value_or("");
    }
  };
  Other Connect() {
    auto conn = pipes::Dial(base::Context::Background().WithTimeout(std::chrono::seconds(10)), pipe_);
    if (!conn) {
      ADD_FAILURE() << conn.error().Message();
      return {};
    }
    Other o{std::move(*conn), nullptr};
    o.framed = std::make_unique<ipc::Conn>(*o.conn);
    return o;
  }
  // Sends a request without waiting for its answer.
  void Send(std::string_view line) {
    EXPECT_TRUE(framed_->WriteFrame(base::Context::Background().WithTimeout(std::chrono::seconds(20)), line));
  }

  // Ends the run the way a crash or a kill does: without any stop.
  void Kill() {
    framed_.reset();
    conn_.reset();
    if (!child_) return;
    static_cast<void>(child_->Kill());
    static_cast<void>(child_->Wait(base::Context::Background().WithTimeout(std::chrono::seconds(20))));
    child_.reset();
  }
  void Stop() { Kill(); }

 private:
  std::string data_, sockDir_, pipe_;
  std::optional<proc::Process> child_;
  pipes::ConnPtr conn_;
  std::unique_ptr<ipc::Conn> framed_;
};

// The service program copied into a folder of its own, with the scripted doctor as its installed doctor.
class ScriptedDoctor {
 public:
  explicit ScriptedDoctor(const DebugRun& run) : dir_(run.data() + "-prog") {
    static_cast<void>(files::RemoveAll(dir_));
    EXPECT_TRUE(files::CreateDirs(dir_));
    std::string svc = besideTests("kvelo-svc");
    program_ = files::Join(dir_, files::BaseName(svc));
    EXPECT_TRUE(files::Copy(svc, program_, true));
    doctor_ = files::Join(dir_, "kvelo-doctor.exe");
    EXPECT_TRUE(files::Copy(besideTests("orv-fake-doctor"), doctor_, true));
  }
  ~ScriptedDoctor() { static_cast<void>(files::RemoveAll(dir_)); }

  const std::string& program() const { return program_; }
  // One line for each job: the text the job line holds, "=", the steps.
  void script(std::string_view text) { EXPECT_TRUE(files::WriteFile(doctor_ + ".script", text)); }
  // Lets a held step go on.
  void letGo() { EXPECT_TRUE(files::WriteFile(doctor_ + ".go", "")); }

 private:
  std::string dir_, program_, doctor_;
};

}  // namespace svc
