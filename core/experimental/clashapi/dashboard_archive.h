// The dashboard's zip archive: where each file entry lands below the
// dashboard directory, and its unpacking into a directory of its own.
// Entries that would escape the directory (absolute names, drive
// prefixes, "..", backslashes) and entries that are links fail the whole
// archive.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/common/result.h"

namespace quorlane::clashapi {

struct ArchiveEntry {
  uint64_t index = 0;
  std::string name;  // as stored
  bool directory = false;
  bool link = false;  // a symbolic link, by its Unix mode
};

struct PlannedFile {
  uint64_t index = 0;
  std::string path;  // relative, "/"-separated, never empty
};

// The file entries' targets. When every file lies below one common top
// directory that level is dropped.
Result<std::vector<PlannedFile>> PlanArchive(const std::vector<ArchiveEntry>& entries);

// Reads the archive's entry list.
Result<std::vector<ArchiveEntry>> ListArchive(std::span<const uint8_t> archive);

// Unpacks every planned file into `directory`, which must exist and be
// empty (a staging directory).
Error UnpackArchive(std::span<const uint8_t> archive, const std::string& directory);

// Unpacks the archive into a fresh staging directory beside `directory`
// and, once every file is out, moves them over it: files of the archive
// replace those of the same name, others stay. On failure nothing changes.
Error InstallDashboard(std::span<const uint8_t> archive, const std::string& directory);

// Calls `sink` with the content of every planned file in turn, in pieces;
// stops at the first error. Unpacking is this with files as the sink.
Error ReadArchive(std::span<const uint8_t> archive,
                  const std::function<Error(const PlannedFile&, std::span<const uint8_t>, bool last)>& sink);

}  // namespace quorlane::clashapi
