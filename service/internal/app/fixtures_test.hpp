// What the core's tests share: a fresh temporary folder, and a publisher that records what the core publishes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "os/files/files.hpp"
#include "service/internal/ipcsrv/bus.hpp"

namespace app {

class Scratch {
 public:
  Scratch() {
    auto t = files::CreateTemp(files::TempDir(), "orv-app-", "");
    EXPECT_TRUE(t) << t.error().Message();
    path_ = t->path + ".d";
    (void)t->file.Close();
    (void)files::RemoveFile(t->path);
    EXPECT_TRUE(files::CreateDir(path_));
  }
  ~Scratch() { (void)files::RemoveAll(path_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return files::Join(path_, name); }

 private:
  std::string path_;
};

// Records what the core publishes.
class Recorder final : public ipcsrv::Publisher {
 public:
  bool HasSubscribers(std::string_view) const override { return true; }
  void Publish(std::string_view event, const json::Raw& data) override {
    events.emplace_back(std::string(event), data.text());
  }
  std::vector<std::pair<std::string, std::string>> events;
};

}  // namespace app
