// Size-based rotation of the service log.
#include "service/internal/logs/rotator.hpp"

namespace logs {
namespace {

constexpr auto kRetryRotation = std::chrono::seconds(10);

}  // namespace

base::Result<std::unique_ptr<Rotator>> Rotator::Open(std::string path, int64_t maxSize, int backups,
                                                     base::Clock& clock) {
  if (maxSize <= 0) maxSize = kDefaultMaxSize;
  if (backups <= 0) backups = 1;
  if (auto made = files::CreateDirs(files::DirName(path)); !made) return base::Wrap("папка журнала", made.error());
  std::unique_ptr<Rotator> r(new Rotator(std::move(path), maxSize, backups, clock));
  std::lock_guard lock(r->mu_);
  if (auto opened = r->openLocked(); !opened) return base::Fail(opened.error());
  return r;
}

base::Status Rotator::openLocked() {
  files::OpenOptions options;
  options.access = files::Access::kWrite;
  options.disposition = files::Disposition::kOpenAlways;
  options.append = true;
  options.share = files::kShareRead | files::kShareWrite | files::kShareDelete;
  // The log is written where it is: a link in its place would lead the service's writes out of its folder.
  options.noFollow = true;
  auto file = files::File::Open(path_, options);
  if (!file) return base::Wrap("файл журнала", file.error());
  auto info = file->Stat();
  if (!info) return base::Wrap("файл журнала", info.error());
  if (info->isLink || info->isDir) return base::Fail("файл журнала: на его месте не файл", base::errc::kInvalid);
  size_ = static_cast<int64_t>(info->size);
  file_ = std::move(*file);
  return base::Ok();
}

base::Status Rotator::rotateLocked() {
  file_.reset();
  // Move the current file aside first: only once that has worked are the backups shifted, so a file that another
  // program holds open never costs a backup.
  std::string aside = path_ + ".rotating";
  if (!files::Rename(path_, aside)) {
    retryAt_ = clock_.Now() + kRetryRotation;
    return openLocked();
  }
  retryAt_.reset();
  static_cast<void>(files::RemoveFile(backup(backups_)));
  for (int n = backups_ - 1; n >= 1; --n) static_cast<void>(files::Rename(backup(n), backup(n + 1)));
  static_cast<void>(files::Rename(aside, backup(1)));
  return openLocked();
}

base::Status Rotator::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (!file_) {
    if (auto opened = openLocked(); !opened) return opened;
  }
  bool due = size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > maxSize_;
  if (due && (!retryAt_ || clock_.Now() >= *retryAt_)) {
    if (auto rotated = rotateLocked(); !rotated) return rotated;
  }
  auto written = file_->Write(bytes);
  if (written) size_ += static_cast<int64_t>(bytes.size());
  return written;
}

base::Status Rotator::Close() {
  std::lock_guard lock(mu_);
  if (!file_) return base::Ok();
  auto closed = file_->Close();
  file_.reset();
  return closed;
}

}  // namespace logs
