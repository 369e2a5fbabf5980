#pragma once
// Files and temporary directories of tests. Header-only and portable: the
// Windows build's tests use it too.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "support/error.h"
#include "support/files.h"

namespace testkit {

// Whole file as bytes; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  return support::ReadFile(p.string(), std::size_t{1} << 30).value_or("");
}

// Replaces the file's content, or with `std::ios::app` adds to its end.
inline support::Error WriteFile(const std::filesystem::path& p, std::string_view data,
                                std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(p, std::ios::binary | mode);
  out << data;
  out.close();
  if (!out) return support::Error::Format("cannot write {}", p.string());
  return {};
}
inline support::Error AppendFile(const std::filesystem::path& p, std::string_view data) {
  return WriteFile(p, data, std::ios::app);
}

// A fresh directory under the system's temporary directory, only its
// owner's, removed with its content on destruction.
class TempDir {
 public:
  TempDir() {
    namespace fs = std::filesystem;
    static std::atomic<unsigned> seq{0};
    std::random_device random;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; path_.empty(); ++attempt) {
      const fs::path p = base / ("tw-test-" + std::to_string(random()) + "-" + std::to_string(seq++));
      std::error_code ec;
      if (fs::create_directory(p, ec)) {
        fs::permissions(p, fs::perms::owner_all, ec);
        path_ = p.string();
      } else if (attempt == 100) {
        throw std::runtime_error("cannot make a directory under " + base.string() + ": " + ec.message());
      }
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` in it.
  std::string Path(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }
  // Writes `content` as the file `name` in it (unchecked: a test reads it
  // back or the program under test reports it); its path.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string p = Path(name);
    (void)WriteFile(p, content);
    return p;
  }
  std::string Read(const std::string& name) const { return ReadFile(Path(name)); }

 private:
  std::string path_;
};

}  // namespace testkit
