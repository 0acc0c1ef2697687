// Temporary folders for tests.
#include "lab/testing/scratch.hpp"

#include <stdexcept>

#include "os/files/files.hpp"

namespace labtest {

Scratch::Scratch(std::string_view prefix) {
  // A temporary file reserves a unique name; the folder takes that name with a suffix.
  auto reserved = files::CreateTemp(files::TempDir(), std::string(prefix), "");
  if (!reserved) throw std::runtime_error("scratch folder: " + reserved.error().Message());
  path_ = reserved->path + ".d";
  (void)reserved->file.Close();
  (void)files::RemoveFile(reserved->path);
  if (auto made = files::CreateDir(path_); !made) throw std::runtime_error("scratch folder: " + made.error().Message());
}

Scratch::~Scratch() { (void)files::RemoveAll(path_); }

std::string Scratch::operator/(std::string_view name) const { return files::Join(path_, name); }

}  // namespace labtest
