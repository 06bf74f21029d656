/*
 * Reads a zip archive held in memory, decides where each file goes and puts the files in place
 * through a staging directory. InstallDashboard drives the whole path: it creates the staging
 * directory, UnpackArchive fills it, and MoveTree renames the files into the target. UnpackArchive
 * is ReadArchive with a sink that writes to disk. ReadArchive opens, lists and plans the complete
 * archive before it passes on any content, so a single refused name stops it with nothing written.
 * Open has to come before any other libzip call, since it loads the library and is where a failed
 * load is reported.
 */
#include "core/experimental/clashapi/dashboard_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <filesystem>
#include <stdlib.h>
#include <cstring>
#include <memory>

#include "platform/shared_library.h"

namespace quorlane::clashapi {
namespace fs = std::filesystem;

namespace {

// libzip is opened when a dashboard archive is first read: a core
// without a dashboard to download never needs it.
#define CORVANE_LIBZIP_FUNCTIONS(X)                                                                                 \
  X(zip_discard) X(zip_error_fini) X(zip_error_init) X(zip_error_strerror) X(zip_fclose)                            \
  X(zip_file_get_external_attributes) X(zip_file_strerror) X(zip_fopen_index) X(zip_fread) X(zip_get_name)          \
  X(zip_get_num_entries) X(zip_open_from_source) X(zip_source_buffer_create) X(zip_source_free) X(zip_strerror)

// One list feeds both the table and the loader, so a further libzip function has to be added there
// before it can be called through Zip().
CORVANE_LIBRARY_TABLE(Libzip, CORVANE_LIBZIP_FUNCTIONS)
CORVANE_LIBRARY_LOADER(Libzip, LoadLibzip, CORVANE_LIBZIP_FUNCTIONS, "libzip.so.4")

// The functions once Open has loaded them; every archive handle is made
// there.
const Libzip& Zip() { return *LoadLibzip(nullptr); }

// Keeps empty elements: "/a" gives "" and "a", which is how PlanArchive recognises an absolute
// name. The result holds at least one element, even for an empty name, so front() and back() are
// valid on it.
std::vector<std::string> SplitName(const std::string& name) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    out.push_back(name.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

Error Unsafe(const std::string& name) { return Error::New("unsafe entry name in dashboard archive: " + name); }

// zip_discard closes without writing anything back, which suits an archive opened read-only.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { Zip().zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { Zip().zip_fclose(file); }
};

// On success the archive owns the source. The bytes are not copied, as the 0 passed for libzip's
// free flag leaves them with the caller, so the span must outlive the returned handle.
Result<std::unique_ptr<zip_t, ArchiveCloser>> Open(std::span<const uint8_t> archive) {
  std::string why;
  if (!LoadLibzip(&why)) return Error::New("open dashboard archive: " + why);
  zip_error_t error;
  Zip().zip_error_init(&error);
  zip_source_t* source = Zip().zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) {
    // The message is copied into the Error before zip_error_fini, which may release the text.
    Error err = Error::New(std::string("open dashboard archive: ") + Zip().zip_error_strerror(&error));
    Zip().zip_error_fini(&error);
    return err;
  }
  zip_t* opened = Zip().zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!opened) {
    // A failed open leaves the source with the caller, so it is freed here and nowhere else.
    Zip().zip_source_free(source);
    Error err = Error::New(std::string("open dashboard archive: ") + Zip().zip_error_strerror(&error));
    Zip().zip_error_fini(&error);
    return err;
  }
  Zip().zip_error_fini(&error);
  return std::unique_ptr<zip_t, ArchiveCloser>(opened);
}

Result<std::vector<ArchiveEntry>> List(zip_t* archive) {
  zip_int64_t count = Zip().zip_get_num_entries(archive, 0);
  std::vector<ArchiveEntry> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    // The raw flag returns the name's stored bytes without conversion, so PlanArchive judges the
    // name as it stands in the archive.
    const char* name = Zip().zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) return Error::New(std::string("read dashboard archive: ") + Zip().zip_strerror(archive));
    ArchiveEntry entry{static_cast<uint64_t>(i), name};
    entry.directory = !entry.name.empty() && entry.name.back() == '/';
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // The mode is in the upper 16 bits of the attributes, and only when the entry was made on a
    // Unix system. For example 0xA1FF0000 shifts down to 0xA1FF, octal 120777, a symbolic link.
    // Entries from other systems are classed by a trailing slash alone.
    if (Zip().zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
      mode_t mode = attributes >> 16;
      entry.link = S_ISLNK(mode);
      entry.directory = entry.directory || S_ISDIR(mode);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A directory at `path`: a link or a file there gives way to one.
Error RealDirectory(const fs::path& path) {
  struct stat st;
  // lstat looks at the link itself, so a link to a directory does not count as one. Following it
  // would move the dashboard's files to wherever it points.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    return Error::New("mkdir " + path.string() + ": " + std::strerror(errno));
  return {};
}

// Moves every file of `from` to the same place below `to`.
Error MoveTree(const fs::path& from, const fs::path& to) {
  // The directory must exist before anything is renamed into it, and each recursive call does the
  // same for its own level.
  if (Error err = RealDirectory(to)) return err;
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path target = to / it->path().filename();
    // is_directory follows links, hence the second test. Directories are merged by recursion, not
    // renamed whole, so that files present only in the target stay.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      if (Error err = MoveTree(it->path(), target)) return err;
      continue;
    }
    if (::rename(it->path().c_str(), target.c_str()) != 0) {
      // rename replaces an existing file by itself. These codes mean a directory stands where the
      // file should go; it is removed and the rename tried once more.
      if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST)
        return Error::New("rename " + target.string() + ": " + std::strerror(errno));
      fs::remove_all(target, ec);
      if (::rename(it->path().c_str(), target.c_str()) != 0)
        return Error::New("rename " + target.string() + ": " + std::strerror(errno));
    }
  }
  // The loop also ends when reading the directory fails, and ec tells that from a normal end.
  if (ec) return Error::New("read " + from.string() + ": " + ec.message());
  return {};
}

}  // namespace

Result<std::vector<PlannedFile>> PlanArchive(const std::vector<ArchiveEntry>& entries) {
  std::vector<std::pair<uint64_t, std::vector<std::string>>> files;
  for (const auto& entry : entries) {
    if (entry.link) return Error::New("link entry in dashboard archive: " + entry.name);
    if (entry.name.find('\\') != std::string::npos || entry.name.find('\0') != std::string::npos)
      return Unsafe(entry.name);
    auto elements = SplitName(entry.name);
    // A leading slash leaves an empty first element; a drive prefix ("C:")
    // would name another root on the platform the archive came from.
    if (elements.front().empty() || elements.front().find(':') != std::string::npos) return Unsafe(entry.name);
    for (const auto& element : elements)
      if (element == "..") return Unsafe(entry.name);
    // Directory entries pass the same name checks but are not planned. UnpackArchive makes parents
    // from the file paths, so an empty directory in the archive is not created.
    if (entry.directory) continue;
    files.emplace_back(entry.index, std::move(elements));
  }
  // One top directory that every file lies below is dropped; a file at the
  // top level keeps every archive's paths as they are.
  bool single = !files.empty();
  // Files "dist/index.html" and "dist/js/app.js" share "dist" and become "index.html" and
  // "js/app.js". Adding a top-level "README" makes single false, since it has one element, and all
  // three keep their paths.
  for (const auto& [index, elements] : files)
    single = single && elements.size() > 1 && elements.front() == files.front().second.front();
  std::vector<PlannedFile> planned;
  for (auto& [index, elements] : files) {
    std::string path;
    for (size_t i = single ? 1 : 0; i < elements.size(); ++i) {
      // Empty and "." elements vanish, so "a//./b" becomes "a/b".
      if (elements[i].empty() || elements[i] == ".") continue;
      if (!path.empty()) path += '/';
      path += elements[i];
    }
    if (path.empty() || elements.back().empty() || elements.back() == ".")
      return Error::New("file entry without a name in dashboard archive");
    planned.push_back({index, std::move(path)});
  }
  return planned;
}

Result<std::vector<ArchiveEntry>> ListArchive(std::span<const uint8_t> archive) {
  QL_ASSIGN_OR_RETURN(auto opened, Open(archive));
  return List(opened.get());
}

// For each file the sink gets its content in order, then one call with an empty span and last set;
// an empty file gets that final call alone. The span points into a buffer that the next read
// overwrites, so a sink must copy what it wants to keep.
Error ReadArchive(std::span<const uint8_t> archive,
                  const std::function<Error(const PlannedFile&, std::span<const uint8_t>, bool)>& sink) {
  QL_ASSIGN_OR_RETURN(auto opened, Open(archive));
  QL_ASSIGN_OR_RETURN(auto entries, List(opened.get()));
  QL_ASSIGN_OR_RETURN(auto planned, PlanArchive(entries));
  std::vector<uint8_t> buffer(64 * 1024);
  for (const auto& file : planned) {
    std::unique_ptr<zip_file_t, FileCloser> entry(Zip().zip_fopen_index(opened.get(), file.index, 0));
    if (!entry) return Error::New("open " + file.path + " in dashboard archive: " + Zip().zip_strerror(opened.get()));
    for (;;) {
      zip_int64_t n = Zip().zip_fread(entry.get(), buffer.data(), buffer.size());
      if (n < 0)
        return Error::New("read " + file.path + " in dashboard archive: " + Zip().zip_file_strerror(entry.get()));
      if (Error err = sink(file, std::span(buffer).first(static_cast<size_t>(n)), n == 0)) return err;
      if (n == 0) break;
    }
  }
  return {};
}

// The descriptor lives across sink calls, because one file arrives in several pieces.
Error UnpackArchive(std::span<const uint8_t> archive, const std::string& directory) {
  int fd = -1;
  std::string current;
  auto close_current = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  Error err = ReadArchive(archive, [&](const PlannedFile& file, std::span<const uint8_t> data, bool last) -> Error {
    // A new file begins when the path changes or no descriptor is open. The second test matters
    // for two entries with the same path in a row: the first was closed at its last piece, so the
    // file is reopened and truncated, and the later entry wins.
    if (file.path != current || fd < 0) {
      close_current();
      current = file.path;
      // Parents first; the staging directory is fresh, so none is a link.
      for (size_t slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1)) {
        std::string parent = directory + "/" + file.path.substr(0, slash);
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
          return Error::New("mkdir " + parent + ": " + std::strerror(errno));
      }
      std::string target = directory + "/" + file.path;
      fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) return Error::New("open " + target + ": " + std::strerror(errno));
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped, and an
    // interrupted call is repeated.
    for (size_t written = 0; written < data.size();) {
      ssize_t n = ::write(fd, data.data() + written, data.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::New("write " + file.path + ": " + std::strerror(errno));
      written += static_cast<size_t>(n);
    }
    if (last) close_current();
    return {};
  });
  // Needed when ReadArchive stops on an error before a file's last piece; otherwise the descriptor
  // is already closed and this does nothing.
  close_current();
  return err;
}

Error InstallDashboard(std::span<const uint8_t> archive, const std::string& directory) {
  fs::path target = fs::path(directory).lexically_normal();
  // "/srv/ui/" has an empty filename after normalising, so its parent "/srv/ui" is taken.
  // Otherwise the staging directory would be made inside the dashboard instead of beside it.
  if (target.filename().empty()) target = target.parent_path();
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".staging-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so from here on pattern holds the real directory
  // name.
  if (!::mkdtemp(pattern.data())) return Error::New("create staging directory: " + std::string(std::strerror(errno)));
  Error err = UnpackArchive(archive, pattern);
  if (!err) err = MoveTree(pattern, target);
  // Runs after success as well as failure: MoveTree takes the files out but leaves the emptied
  // directories behind.
  fs::remove_all(pattern, ec);
  return err;
}

}  // namespace quorlane::clashapi
