/*
 * Finds the tightest memory limit by starting from no limit and letting each source lower a
 * running minimum, which carries the name of the limit that set it. Physical memory and
 * control-group limits count in full, while the two process limits are first reduced by what the
 * process already holds, when that can be read. A limit that cannot be read leaves the minimum as
 * it was.
 */
#include "base/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void keep_least(MemoryRoom& r, std::int64_t bytes, const char* limit) {
  // A limit already overdrawn counts as zero room, and a tie keeps the name found first.
  if (bytes < r.bytes) r = {bytes < 0 ? 0 : bytes, limit};
}

// A limit file of the control groups: a number of bytes, or "max" (none).
std::int64_t limit_in(const std::string& path) {
  std::ifstream f(path);
  std::string v;
  if (!(f >> v) || v == "max") return INT64_MAX;
  try {
    const long long n = std::stoll(v);
    return n > 0 ? std::int64_t(n) : INT64_MAX;
  } catch (...) {
    return INT64_MAX;
  }
}

// The least memory limit of this process's control group and of the groups above it.
std::int64_t cgroup_limit() {
  std::ifstream f("/proc/self/cgroup");
  std::string line;
  std::int64_t least = INT64_MAX;
  while (std::getline(f, line)) {
    // When no colon is found, a + 1 wraps to 0, so the second search is still defined and the test
    // below skips the line.
    const std::size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    std::string root, file;
    if (line.compare(0, 3, "0::") == 0) {
      root = "/sys/fs/cgroup";
      file = "/memory.max";
    } else if (controllers == "memory" || controllers.find("memory,") == 0 ||
               controllers.find(",memory") != std::string::npos) {
      root = "/sys/fs/cgroup/memory";
      file = "/memory.limit_in_bytes";
    } else {
      continue;
    }
    // Limits of the groups above bind this one too: for "/a/b" the files of /a/b, /a and the root
    // are read in turn.
    for (;;) {
      const std::int64_t n = limit_in(root + (path == "/" ? "" : path) + file);
      if (n < least) least = n;
      if (path.empty() || path == "/") break;
      const std::size_t up = path.rfind('/');
      path = up == 0 || up == std::string::npos ? "/" : path.substr(0, up);
    }
  }
  return least;
}

// Pages of this process's address space and of its data (with stack), from /proc/self/statm.
bool pages_in_use(std::int64_t& total, std::int64_t& data) {
  std::ifstream f("/proc/self/statm");
  long long size = 0, resident = 0, shared = 0, text = 0, lib = 0, d = 0;
  if (!(f >> size >> resident >> shared >> text >> lib >> d)) return false;
  total = size;
  data = d;
  return true;
}

}  // namespace

MemoryRoom memory_room() {
  MemoryRoom r{INT64_MAX, "no limit"};
  const long page = ::sysconf(_SC_PAGESIZE), pages = ::sysconf(_SC_PHYS_PAGES);
  if (page > 0 && pages > 0) keep_least(r, std::int64_t(page) * std::int64_t(pages), "physical memory");
  keep_least(r, cgroup_limit(), "the memory limit of the control group");
  std::int64_t total = 0, data = 0;
  // Without the page counts nothing is subtracted, and the process limits below apply in full.
  const bool known = page > 0 && pages_in_use(total, data);
  struct rlimit lim;
  // RLIM_INFINITY must be left out: on Linux, converted to a signed 64-bit number, it would turn
  // negative and count as zero room.
  if (::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    keep_least(r, std::int64_t(lim.rlim_cur) - (known ? total * page : 0),
               "the address-space limit (ulimit -v) beyond what the program holds");
  if (::getrlimit(RLIMIT_DATA, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    keep_least(r, std::int64_t(lim.rlim_cur) - (known ? data * page : 0),
               "the data-size limit (ulimit -d) beyond what the program holds");
  return r;
}

std::string bytes_text(double bytes) {
  char buf[32];
  // Decimal units with three significant digits: 48.2e6 gives "48.2 MB", 512 gives "0.512 kB".
  if (bytes >= 1e12) std::snprintf(buf, sizeof buf, "%.3g TB", bytes / 1e12);
  else if (bytes >= 1e9) std::snprintf(buf, sizeof buf, "%.3g GB", bytes / 1e9);
  else if (bytes >= 1e6) std::snprintf(buf, sizeof buf, "%.3g MB", bytes / 1e6);
  else std::snprintf(buf, sizeof buf, "%.3g kB", bytes / 1e3);
  return buf;
}
