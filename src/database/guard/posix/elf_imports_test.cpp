// Redirecting a loaded library's imports changes its slots and nothing
// else: every page keeps the protection the loader gave it.

#include "database/guard/elf_imports.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <map>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace database {
namespace {

// The protection of every page of the file whose path holds `name`, as
// /proc lists its mappings (however they happen to be split).
std::map<std::uintptr_t, std::string> PagesOf(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::map<std::uintptr_t, std::string> pages;
  const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    const auto dash = range.find('-');
    const std::uintptr_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    for (std::uintptr_t p = from; p < to; p += pageSize) pages[p] = perms;
  }
  return pages;
}

ssize_t (*gOriginal)(int, void*, size_t, int) = nullptr;

ssize_t Stand(int fd, void* buf, size_t n, int flags) { return gOriginal(fd, buf, n, flags); }

TEST(ElfImports, RedirectsTheSlotsAndKeepsEveryPagesProtection) {
  // A library that calls recv and is not otherwise loaded by this test.
  void* lib = dlopen("libsybdb.so.5", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const auto before = PagesOf("libsybdb.so");
  ASSERT_FALSE(before.empty());

  const std::array<ImportRedirect, 1> to{{{"recv", reinterpret_cast<void*>(&Stand), reinterpret_cast<void**>(&gOriginal)}}};
  ASSERT_FALSE(RedirectImports(lib, to));
  EXPECT_EQ(gOriginal, reinterpret_cast<decltype(gOriginal)>(dlsym(RTLD_DEFAULT, "recv")));
  EXPECT_EQ(PagesOf("libsybdb.so"), before);

  // And back, as it was loaded.
  void* ours = nullptr;
  const std::array<ImportRedirect, 1> back{{{"recv", reinterpret_cast<void*>(gOriginal), &ours}}};
  ASSERT_FALSE(RedirectImports(lib, back));
  EXPECT_EQ(ours, reinterpret_cast<void*>(&Stand));
  EXPECT_EQ(PagesOf("libsybdb.so"), before);

  // A name the library does not import fails, and changes nothing.
  void* none = nullptr;
  const std::array<ImportRedirect, 2> partly{{{"recv", reinterpret_cast<void*>(&Stand), &none},
                                               {"no_such_function", reinterpret_cast<void*>(&Stand), &none}}};
  const auto err = RedirectImports(lib, partly);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "it calls no no_such_function that could be found");
  EXPECT_EQ(none, nullptr);
  dlclose(lib);
}

}  // namespace
}  // namespace database
