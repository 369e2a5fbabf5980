// One attempt's configuration on Windows: FreeTDS's fopen() of its
// configuration file is the plugin's here (tw_freetds_fopen below), which
// hands it the text in a file that lives only while FreeTDS reads it.
#include "database/mssql/settings_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <sddl.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "trust/trust.h"

namespace database::mssql {
namespace {

// What FreeTDS reads for the attempt under way on this thread.
thread_local const std::string* tSettingsText = nullptr;
// The name the attempt's configuration goes by: not a path a file could have.
constexpr const char* kSettingsName = "<tarnwell attempt configuration>";

}  // namespace

struct SettingsFile::State {
  std::string text;
};

SettingsFile::SettingsFile() : state_(std::make_unique<State>()) {}

SettingsFile::~SettingsFile() { tSettingsText = nullptr; }

support::Error SettingsFile::Write(std::string text) {
  state_->text = std::move(text);
  tSettingsText = &state_->text;
  return {};
}

std::string SettingsFile::path() const { return kSettingsName; }

}  // namespace database::mssql

// FreeTDS is linked into the .exe, and two of its calls are renamed to
// these when its archive is made (scripts/windows-deps).

// Its fopen() where it reads a configuration: the attempt's own is a file
// that lives only while FreeTDS reads it (it reads it twice, so it must be
// one that can be rewound): created in the user's temporary folder with
// access for its owner alone and shared with no one, and deleted by the
// system when its one handle closes, also when the process is killed. Any
// other path is opened as it is.
extern "C" FILE* tw_freetds_fopen(const char* path, const char* mode) {
  const std::string* text = database::mssql::tSettingsText;
  if (!text || !path || std::strcmp(path, database::mssql::kSettingsName) != 0) return std::fopen(path, mode);
  wchar_t dir[MAX_PATH + 1];
  const DWORD dirLen = ::GetTempPathW(MAX_PATH + 1, dir);
  if (dirLen == 0 || dirLen > MAX_PATH) return nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr)) {
    return nullptr;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = INVALID_HANDLE_VALUE;
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 8 && h == INVALID_HANDLE_VALUE; ++attempt) {
    const std::wstring name = std::wstring(dir) + L"tw-freetds-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter++) + L"-" + std::to_wstring(::GetTickCount64()) + L".conf";
    h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &sa, CREATE_NEW,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  }
  ::LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  DWORD written = 0;
  const bool ok = ::WriteFile(h, text->data(), static_cast<DWORD>(text->size()), &written, nullptr) &&
                  written == text->size() && ::SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0;
  const int fd = ok ? ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY) : -1;
  if (fd < 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  FILE* f = ::_fdopen(fd, "r");
  if (!f) ::_close(fd);
  return f;
}

// Its SSL_CTX_set_default_verify_paths(), which "ca file = system" calls:
// the system's roots are the Windows certificate store's here, as for the
// reporting link (OpenSSL's compiled-in folder means nothing on Windows).
extern "C" int tw_freetds_default_verify_paths(SSL_CTX* ctx) {
  trust::AddSystemRoots(SSL_CTX_get_cert_store(ctx));
  return 1;
}
