#include "base/start_up_pages.hpp"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "base/clock.hpp"
#include "base/log.hpp"

namespace quorvel {
namespace {

const Logger& log() {
  static const Logger l = log_for("quorvel_base::memory");
  return l;
}

// Whether the loader wrote into the object's read-only segments.
bool has_text_relocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL) return true;
      if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL)) return true;
    }
  }
  return false;
}

bool holds(const dl_phdr_info& info, std::uintptr_t address) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    const std::uintptr_t start = info.dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && address >= start && address < start + ph.p_memsz) return true;
  }
  return false;
}

// The loader holds its lock while this runs, so no object is unloaded (and
// nothing else mapped where it was) under it.
int release_object(dl_phdr_info* info, std::size_t, void* data) {
  auto& released = *static_cast<std::size_t*>(data);
  // The kernel's own page (vDSO) is not a file's.
  if (holds(*info, getauxval(AT_SYSINFO_EHDR)) || has_text_relocations(*info)) return 0;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // RELRO lies in a writable segment: only segments mapped read-only from
    // the start, whose pages no one ever wrote.
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_filesz != ph.p_memsz) continue;
    // Whole pages inside the segment only: a page at either end may be
    // shared with the next segment's mapping.
    const std::uintptr_t start = (info->dlpi_addr + ph.p_vaddr + page - 1) / page * page;
    const std::uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) / page * page;
    if (end <= start) continue;
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0) released += end - start;
  }
  return 0;
}

std::chrono::nanoseconds process_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Resident pages of files and shared memory (the third field of statm).
std::size_t mapped_file_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long size = 0, resident = 0, shared = 0;
  const bool read = std::fscanf(f, "%lu %lu %lu", &size, &resident, &shared) == 3;
  std::fclose(f);
  return read ? shared * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

std::size_t release_start_up_pages() {
  ::malloc_trim(0);
  std::size_t released = 0;
  ::dl_iterate_phdr(release_object, &released);
  return released;
}

namespace {

// Windows of `window` one after the other; each says whether the process
// used less than 1% of a processor in it.
class QuietWindows {
 public:
  explicit QuietWindows(std::chrono::milliseconds window) : window_(window), before_(process_cpu_time()) {}
  Task<bool> next() {
    co_await real_clock().sleep(window_);
    const auto now = process_cpu_time();
    const bool quiet = now - before_ < window_ / 100;
    before_ = now;
    co_return quiet;
  }

 private:
  std::chrono::milliseconds window_;
  std::chrono::nanoseconds before_;
};

}  // namespace

Task<void> release_start_up_pages_when_quiet() {
  QuietWindows windows(std::chrono::milliseconds(500));
  while (!co_await windows.next()) {
  }
  const std::size_t released = release_start_up_pages();
  log().debug("start-up over: {} KiB of code and read-only data released", released / 1024);
}

Task<void> release_pages_again_when_quiet(std::size_t again) {
  QuietWindows windows(std::chrono::milliseconds(1000));
  std::size_t kept = mapped_file_bytes();
  for (;;) {
    const bool quiet = co_await windows.next();
    if (!quiet || mapped_file_bytes() < kept + again) continue;
    const std::size_t released = release_start_up_pages();
    kept = mapped_file_bytes();
    log().trace("idle again: {} KiB of code and read-only data released", released / 1024);
  }
}

}  // namespace quorvel
