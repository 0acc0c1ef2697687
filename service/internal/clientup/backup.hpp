// The backup of the install folder before an installation, and its restore file by file.
//
// A backup is a private folder per job: backup.json lists every regular file of the install folder with its SHA-256,
// and `files` holds a copy of each under the same relative path. The restore checks every copy against the list
// before it writes it, never writes outside the install folder, rewrites only files whose content differs, and
// removes the files the new version added. Walking and copying never follow a link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "service/internal/clientup/records.hpp"

namespace clientup {

inline constexpr size_t kMaxBackupFiles = 5000;
inline constexpr int64_t kMaxBackupBytes = 1LL << 30;
inline constexpr size_t kBackupListLimit = 4 << 20;
inline constexpr std::string_view kBackupList = "backup.json";
inline constexpr std::string_view kNewSuffix = ".kvelo-new";
inline constexpr std::string_view kOldInfix = ".kvelo-old-";

// The relative paths of all regular files below the folder, in lexical order, depth first, with the platform's
// separator; links and other special entries are left out. On an error, the paths found so far and the error.
base::Result<std::vector<std::string>> installFiles(const std::string& dir,
                                                    std::vector<std::string>* partial = nullptr);

base::Status backupFiles(const std::string& installDir, const std::string& jobBackupDir, const std::string& backupRoot);
base::Result<BackupEntry> copyToBackup(const std::string& path, const std::string& jobBackupDir,
                                       const std::string& rel);
// The SHA-256 of the file in lower-case hexadecimal; empty when it cannot be opened or read through.
std::string fileSum(const std::string& path);
base::Result<std::vector<BackupEntry>> readBackupList(const std::string& jobBackupDir);
// Puts the backup back, leaving `leave` alone (compared without regard to case; empty for none). All failures
// joined.
base::Status restoreFiles(const std::string& installDir, const std::string& jobBackupDir, const std::string& leave);
base::Status restoreOne(const std::string& copy, const std::string& target, const BackupEntry& entry);

// A relative path that stays inside its folder: not empty, not absolute, no drive or stream colon, no "..", no
// empty part and no reserved device name. Either separator.
bool isLocalPath(std::string_view rel);
// The path with either separator turned into the platform's.
std::string nativeSeparators(std::string_view rel);

// Permission bits of a file (natively its mode; on Windows 0444 for a read-only file, else 0666).
uint32_t fileMode(const std::string& path);

// The failures in their order as one error.
base::Error joinErrors(const std::vector<base::Error>& errors);

}  // namespace clientup
