#include "database/guard/elf_imports.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// The relocation types below are x86-64's: on another architecture the
// slots would be looked for under the wrong names and silently not found.
#if !defined(__x86_64__)
#error "elf_imports.cpp knows the import relocations of x86-64 only"
#endif

namespace database {
namespace {

// Where the loaded object keeps the address it calls `name` through: its
// relocations of that symbol (function slots, and data slots where the
// library takes the function's address).
std::vector<void**> ImportSlots(const link_map* lm, std::string_view name) {
  const ElfW(Addr) base = lm->l_addr;
  // The dynamic loader has usually made these addresses absolute already.
  auto at = [&](ElfW(Addr) p) { return p < base ? p + base : p; };
  const ElfW(Sym)* symbols = nullptr;
  const char* strings = nullptr;
  const ElfW(Rela)* tables[2] = {};
  std::size_t sizes[2] = {};
  for (const ElfW(Dyn)* d = lm->l_ld; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr)); break;
      case DT_STRTAB: strings = reinterpret_cast<const char*>(at(d->d_un.d_ptr)); break;
      case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
      case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
      default: break;
    }
  }
  std::vector<void**> slots;
  if (!symbols || !strings) return slots;
  for (int t = 0; t < 2; ++t) {
    for (std::size_t i = 0; tables[t] && i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      const auto type = ELF64_R_TYPE(r.r_info);
      if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
      if (name == strings + symbols[ELF64_R_SYM(r.r_info)].st_name) {
        slots.push_back(reinterpret_cast<void**>(base + r.r_offset));
      }
    }
  }
  return slots;
}

// The protection the loader gave each page of one object: its loadable
// segments' own, except that the pages of its read-only-after-relocation
// part were made read-only once relocated (as glibc's _dl_protect_relro
// rounds them: whole pages from its start to its end, both rounded down).
struct PageMap {
  ElfW(Addr) base = 0;
  const ElfW(Phdr)* phdrs = nullptr;
  std::size_t count = 0;

  int ProtectionOf(std::uintptr_t page, std::uintptr_t pageSize) const {
    int prot = -1;
    for (std::size_t i = 0; i < count; ++i) {
      const ElfW(Phdr)& p = phdrs[i];
      const std::uintptr_t start = base + p.p_vaddr, end = start + p.p_memsz;
      if (p.p_type == PT_GNU_RELRO) {
        const std::uintptr_t from = start & ~(pageSize - 1), to = end & ~(pageSize - 1);
        if (page >= from && page < to) return PROT_READ;
      } else if (p.p_type == PT_LOAD && page + pageSize > (start & ~(pageSize - 1)) && page < end) {
        prot = ((p.p_flags & PF_R) ? PROT_READ : 0) | ((p.p_flags & PF_W) ? PROT_WRITE : 0) |
               ((p.p_flags & PF_X) ? PROT_EXEC : 0);
      }
    }
    return prot;
  }
};

PageMap PagesOf(const link_map* lm) {
  struct Search {
    const link_map* lm;
    PageMap found;
  } search{lm, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_addr != s->lm->l_addr || !info->dlpi_name || !s->lm->l_name ||
            std::strcmp(info->dlpi_name, s->lm->l_name) != 0) {
          return 0;
        }
        s->found = PageMap{info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum};
        return 1;
      },
      &search);
  return search.found;
}

// Writes one slot and gives its page back the protection it had.
bool Write(void** slot, void* value, const PageMap& pages) {
  const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto page = reinterpret_cast<std::uintptr_t>(slot) & ~(pageSize - 1);
  const int prot = pages.ProtectionOf(page, pageSize);
  if (prot < 0) return false;  // not a page of this object
  auto* start = reinterpret_cast<void*>(page);
  if (!(prot & PROT_WRITE) && mprotect(start, pageSize, prot | PROT_WRITE) != 0) return false;
  *slot = value;
  return (prot & PROT_WRITE) || mprotect(start, pageSize, prot) == 0;
}

}  // namespace

support::Error RedirectImports(void* handle, std::span<const ImportRedirect> redirects) {
  link_map* lm = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return support::Error::New("it has no link map");
  const PageMap pages = PagesOf(lm);
  if (!pages.phdrs) return support::Error::New("its program headers cannot be found");
  // All slots are found before any is written: a library that lacks one
  // is left as it was loaded.
  std::vector<std::vector<void**>> slots;
  for (const ImportRedirect& r : redirects) {
    slots.push_back(ImportSlots(lm, r.name));
    if (slots.back().empty()) return support::Error::Format("it calls no {} that could be found", r.name);
  }
  for (std::size_t i = 0; i < redirects.size(); ++i) {
    // Loaded with RTLD_NOW: every slot already holds the function it calls.
    *redirects[i].original = *slots[i].front();
    for (void** slot : slots[i]) {
      if (!Write(slot, redirects[i].to, pages)) {
        return support::Error::Format("its import of {} cannot be written", redirects[i].name);
      }
    }
  }
  return {};
}

}  // namespace database
