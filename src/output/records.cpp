/*
 * Carries record files across a restart and ends them cleanly. continue_at runs first: it scans
 * the record times and leaves in File where the next record goes (next) and what must happen to
 * the old contents (fresh or cut). open_next acts on that just before a record is written, and
 * File::advance clears both flags, so end has work left only when no record followed the restart.
 * A failure on one process is held as text until layer::all has combined the outcomes, so that the
 * processes throw together.
 */
#include "output/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "layer/layer.hpp"
#include "mesh/grid.hpp"

namespace records {

void on_master(const std::string& name, const std::function<void()>& body, const std::string& elsewhere) {
  std::string failure;
  if (layer::master) {
    // Letting the exception out here would skip the layer::all below, which the other processes
    // enter too.
    try {
      body();
    } catch (const run_error& e) {
      failure = e.what();
    }
  }
  if (!layer::all(failure.empty())) throw run_error(failure.empty() ? name + ": " + elsewhere : failure);
}

void File::open_next(fileio::Fd& f, const std::string& what) const {
  std::string why;
  f.fd = fileio::open_regular(name.c_str(), O_RDWR | (fresh ? O_CREAT : 0), why);
  if (f.fd < 0) throw run_error(name + ": cannot write " + what + ": " + why);
  // With a 64-byte header, 100-byte records and next = 3 the cut falls at byte 364. A fresh file
  // is cut to 0, so no old bytes survive behind the new header.
  const std::int64_t at = fresh ? 0 : offset(next);
  bool ok = true;
  if (fresh || cut) ok = ::ftruncate(f.fd, off_t(at)) == 0;
  if (ok && fresh) ok = fileio::write_all(f.fd, header.data(), std::int64_t(header.size()), 0);
  if (!ok) throw run_error(name + ": cannot write " + what + ": " + fileio::reason());
}

Kept continue_at(File& f, float t, std::int64_t probe, const char* noun,
                 const std::function<bool(const char*, float&)>& time_of, const std::string& foreign) {
  Kept k;
  k.before = NAN;
  std::string failure;
  try {
    f.next = 0;
    f.cut = false;
    f.fresh = false;
    auto fail = [&](const std::string& what) { throw run_error(f.name + ": " + what); };
    std::string why;
    fileio::Fd in(fileio::open_regular(f.name.c_str(), O_RDONLY, why));
    if (in.fd < 0) {
      if (errno != ENOENT) fail("cannot read the file to continue it: " + why);
      f.fresh = true;
    } else {
      struct stat st;
      if (::fstat(in.fd, &st) != 0) fail("cannot read the file to continue it: " + fileio::reason());
      const std::int64_t size = std::int64_t(st.st_size), h = std::int64_t(f.header.size());
      if (size == 0) {
        f.fresh = true;
      } else {
        std::string have(f.header.size(), '\0');
        if (size < h || !fileio::read_all(in.fd, have.data(), h, 0) || have != f.header) fail(foreign);
        // A record cut short by a run that was stopped while writing it is not counted.
        const std::int64_t n = (size - h) / f.record;
        std::vector<char> buf(static_cast<std::size_t>(probe));
        std::int64_t bad = -1;  // the first record that is not one of this run's, which ends the kept ones
        float last = NAN, bad_t = NAN;
        for (std::int64_t q = 0; q < n; ++q) {
          if (!fileio::read_all(in.fd, buf.data(), probe, f.offset(q)))
            fail("cannot read the file to continue it: " + fileio::reason());
          float tq = 0;
          if (!time_of(buf.data(), tq))
            fail(std::string(noun) + " " + std::to_string(q + 1) + " cannot be read; move the file away to start a new one");
          // The scan goes on past a bad record to tell a torn end from damage. For a restart at
          // 1.5, times 0, 1, NaN, 2 keep two records, but 0, 1, NaN, 1.4 throws, since 1.4 would
          // be lost.
          if (bad >= 0) {
            // A later record before the restart time would be lost with the kept ones' end.
            if (tq <= t && tq > last)
              fail(std::string(noun) + " " + std::to_string(bad + 1) + " has t = " + text::real(bad_t) + " but " + noun +
                   " " + std::to_string(q + 1) + " after it has t = " + text::real(tq) +
                   ", before the restart time: the file is damaged; move it away to start a new one");
            continue;
          }
          // The first record has no predecessor: last is still NaN, and without q > 0 the
          // comparison would reject it.
          if (std::isnan(tq) || (q > 0 && !(tq > last))) {
            bad = q;
            bad_t = tq;
            continue;
          }
          if (!(tq <= t)) break;  // the records from here on lie after the restart time
          if (tq == t) {
            k.at = q;
            // Taken before last moves on to tq, so it is the previous record's time.
            k.before = last;
          }
          last = tq;
          k.kept = q + 1;
        }
        f.next = k.kept;
        f.cut = true;
      }
    }
  } catch (const run_error& e) {
    failure = e.what();
  }
  if (!layer::all(failure.empty())) throw run_error(failure.empty() ? f.name + ": cannot be read" : failure);
  return k;
}

void sync(const File& f, bool every_process) {
  std::string failure;
  if (every_process || layer::master) {
    std::string why;
    fileio::Fd out(fileio::open_regular(f.name.c_str(), O_WRONLY, why));
    // Syncing through a new descriptor also covers data written through an earlier, closed one.
    // EINVAL passes because some files do not support syncing.
    if (out.fd < 0 || !(::fdatasync(out.fd) == 0 || errno == EINVAL) || !out.close())
      failure = f.name + ": cannot put the file on disk: " + (out.fd < 0 ? why : fileio::reason());
  }
  if (!layer::all(failure.empty()))
    throw run_error(failure.empty() ? f.name + ": cannot be put on disk on another process" : failure);
}

void end(File& f, const std::string& what) {
  if (!f.cut) return;
  on_master(f.name, [&] {
    std::string why;
    fileio::Fd out(fileio::open_regular(f.name.c_str(), O_WRONLY, why));
    if (out.fd < 0) throw run_error(f.name + ": cannot cut " + what + " after the restart: " + why);
    if (::ftruncate(out.fd, off_t(f.offset(f.next))) != 0 || !out.close())
      throw run_error(f.name + ": cannot cut " + what + " after the restart: " + fileio::reason());
  }, "cannot be cut on the master process");
  // Cleared on every process, not just the master, so that their copies of File stay alike.
  f.cut = false;
}

}  // namespace records
