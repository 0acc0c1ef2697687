// A fresh temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "os/files/files.hpp"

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

}  // namespace app
