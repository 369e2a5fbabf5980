// One attempt's configuration, in memory only: a file without a name that
// db-lib opens through /proc, so nothing is left behind whatever ends the
// process.
#include "database/mssql/settings_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace database::mssql {

struct SettingsFile::State {
  int fd = -1;
  std::string path;
};

SettingsFile::SettingsFile() : state_(std::make_unique<State>()) {}

SettingsFile::~SettingsFile() {
  if (state_->fd >= 0) close(state_->fd);
}

support::Error SettingsFile::Write(std::string text) {
  state_->fd = memfd_create("tw-freetds", MFD_CLOEXEC);
  if (state_->fd < 0) return support::Error::Format("mssql: configuration file: {}", std::strerror(errno));
  state_->path = "/proc/self/fd/" + std::to_string(state_->fd);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(state_->fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return support::Error::Format("mssql: configuration file: {}", std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string SettingsFile::path() const { return state_->path; }

}  // namespace database::mssql
