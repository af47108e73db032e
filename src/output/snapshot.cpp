#include "output/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "force/force.hpp"
#include "base/format.hpp"
#include "mesh/grid.hpp"
#include "base/fileio.hpp"
#include "output/io.hpp"
#include "output/records.hpp"
#include "layer/layer.hpp"
#include "params/params.hpp"
#include "output/state_check.hpp"

namespace {

using fileio::Fd;
using fileio::read_all;
using fileio::reason;
using fileio::write_all;

constexpr const char* snapshot_file = "snapshot.dat";
constexpr const char* time_file = "time.dat";
constexpr const char* grid_file = "grid.nml";
// "grid.nml" is written here first and renamed over the old one once the snapshot is on disk, so
// a failed write never leaves a truncated or half-written "grid.nml".
constexpr const char* grid_temp = "grid.nml.tmp";
constexpr std::int64_t time_record = 12;

// Snapshot number INT_MAX has been written: no number is left for another one.
bool numbers_used_up = false;
SavedState saved;

std::string num(long long v) { return std::to_string(v); }

// Machine order <-> little-endian, in place; its own inverse, and nothing to do on a
// little-endian machine.
void swap_to_little_endian(void* p, std::size_t words) {
  if constexpr (std::endian::native == std::endian::big) {
    unsigned char* b = static_cast<unsigned char*>(p);
    for (std::size_t w = 0; w < words; ++w, b += 4) {
      std::swap(b[0], b[3]);
      std::swap(b[1], b[2]);
    }
  } else {
    (void)p;
    (void)words;
  }
}

// Bytes of one record of "snapshot.dat": one whole field.
std::int64_t record_length() {
  return 4 * std::int64_t(grid_m::mx) * std::int64_t(grid_m::my) * std::int64_t(grid_m::mz);
}

// Byte offset of the end of snapshot s (s >= 1) in "snapshot.dat", or -1 when it does not fit in
// a file offset.
std::int64_t snapshot_end(int s) {
  const std::int64_t bytes = grid_m::mvar * record_length();
  if (bytes > 0 && std::int64_t(s) > INT64_MAX / bytes) return -1;
  return std::int64_t(s) * bytes;
}

std::string snapshot_line(const char* what, int s, float t) {
  return std::string(" ") + what + ": " + text::int_field(s, 4) + " time =" + text::fixed(t, 9, 6) +
         "   snapshot.dat\n";
}

// A binary file opened for a snapshot write, with what is needed to put it back as it was.
struct OutFile {
  const char* name;
  Fd fd;
  bool created = false;  // did not exist before this write
  std::string kind;       // why the file could not be opened
  std::int64_t size = 0;  // size before this write
  // Bytes of the region about to be overwritten that lay inside the old file (time.dat only).
  unsigned char saved[time_record] = {};
  std::int64_t saved_off = 0, saved_len = 0;
  bool touched = false;

  explicit OutFile(const char* n) : name(n) {}

  // Opens the file, creating it if needed; never truncates. Only a regular file is taken: anything
  // else (a FIFO would block the run for good, a device swallows or refuses the records) is left
  // alone, with `kind` saying what it is.
  bool open(int mode) {
    fd.fd = fileio::open_regular(name, mode | O_CREAT | O_EXCL, kind);
    if (fd.fd >= 0) created = true;
    else if (errno == EEXIST) fd.fd = fileio::open_regular(name, mode, kind);
    if (fd.fd < 0) return false;
    struct stat st;
    if (::fstat(fd.fd, &st) != 0) {
      kind = reason();
      return false;
    }
    size = std::int64_t(st.st_size);
    return true;
  }

  // Why open failed.
  std::string why() const { return kind; }

  // Keeps the old contents of [off, off + len) (len <= 12) so that they can be written back.
  void save(std::int64_t off, std::int64_t len) {
    saved_off = off;
    saved_len = 0;
    if (created || off >= size) return;
    const std::int64_t n = std::min(len, size - off);
    if (read_all(fd.fd, saved, n, off)) saved_len = n;
  }

  // Puts the file back as it was before this write: removes it when this write created it,
  // otherwise restores the saved bytes and cuts it back to its old size. Best effort: it runs on
  // the way out of a failure that is already being reported.
  void restore() {
    if (created) {
      fd.close();
      ::unlink(name);
      return;
    }
    if (!touched) return;
    if (fd.fd < 0) fd.fd = ::open(name, O_WRONLY | O_CLOEXEC);
    if (fd.fd < 0) return;
    if (saved_len > 0) write_all(fd.fd, saved, saved_len, saved_off);
    struct stat st;
    if (::fstat(fd.fd, &st) == 0 && std::int64_t(st.st_size) > size) {
      if (::ftruncate(fd.fd, off_t(size)) != 0) { /* nothing more can be done */ }
    }
    fd.close();
  }
};

// The first whole multiple of tsnap above t: n = t / tsnap truncated toward zero, then tsnap (n + 1).
float first_multiple_above(float t, float tsnap) {
  const double n = std::trunc(double(t) / double(tsnap));
  return float(double(tsnap) * (n + 1.0));
}

// Why bytes [start, end) of snapshot.dat did not all reach the file after a write of them that
// failed (with `err` on this process, 0 when it failed elsewhere) or that left the file `size`
// bytes long: a full disk, a quota or a file-size limit shows again when the space is asked for
// (fallocate never changes bytes that are there; the caller cuts the file back).
std::string missing_cause(int fd, std::int64_t start, std::int64_t end, std::int64_t size, int err) {
  void (*old)(int) = std::signal(SIGXFSZ, SIG_IGN);
  const int rc = ::fallocate(fd, 0, off_t(start), off_t(end - start)) == 0 ? 0 : errno;
  std::signal(SIGXFSZ, old);
  if (rc == ENOSPC || rc == EDQUOT || rc == EFBIG) return std::strerror(rc);
  if (err != 0) return std::strerror(err);
  if (size < end) return "the file ends at byte " + num(size) + ", before the snapshot's end at byte " + num(end);
  return "the write failed on another process";
}

}  // namespace

StoredMesh stored_mesh() {
  StoredMesh m;
  std::string why;
  Fd f(fileio::open_regular(grid_file, O_RDONLY, why));
  if (f.fd < 0) {
    m.present = errno != ENOENT;
    if (m.present) m.unreadable = why;
    return m;
  }
  m.present = true;
  struct stat st;
  if (::fstat(f.fd, &st) != 0) {
    m.unreadable = reason();
    return m;
  }
  std::string text(std::size_t(st.st_size), '\0');
  if (!read_all(f.fd, text.data(), std::int64_t(text.size()), 0)) {
    m.unreadable = reason();
    return m;
  }
  // A run writes every variable of the group; one that the file does not give keeps its mark
  // (no value in the file reads as INT_MIN or a NaN), and the file cannot tell the mesh.
  constexpr int unset = INT_MIN;
  const float unset_real = NAN;
  int smpi_mx = 0, smpi_my = 0, smpi_mz = 0;
  m.mx = m.my = m.mz = unset;
  m.sx = m.sy = m.sz = unset_real;
  const params::Group stored = grid_m::grid_group({m.mx, m.my, m.mz, m.sx, m.sy, m.sz, smpi_mx, smpi_my, smpi_mz});
  try {
    params::read_group_text(text, grid_file, "grid", stored);
  } catch (const run_error& e) {
    m.damaged = e.what();
    return m;
  }
  std::string missing;
  for (const auto& [name, given] : {std::pair{"mx", m.mx != unset}, std::pair{"my", m.my != unset},
                                    std::pair{"mz", m.mz != unset}, std::pair{"sx", !std::isnan(m.sx)},
                                    std::pair{"sy", !std::isnan(m.sy)}, std::pair{"sz", !std::isnan(m.sz)}})
    if (!given) missing += (missing.empty() ? "" : ", ") + std::string(name);
  if (!missing.empty())
    m.damaged = std::string(grid_file) + ": group &grid does not give " + missing +
                " (a run writes mx, my, mz, sx, sy and sz there): the file is damaged and cannot tell the mesh of the "
                "snapshots";
  return m;
}

std::string mesh_text(int x, int y, int z) { return num(x) + " x " + num(y) + " x " + num(z); }

std::string box_text(float x, float y, float z) {
  return text::real(x) + " x " + text::real(y) + " x " + text::real(z);
}

bool StoredMesh::same_mesh() const { return mx == grid_m::mx && my == grid_m::my && mz == grid_m::mz; }

bool StoredMesh::same_box() const {
  return std::bit_cast<std::uint32_t>(sx) == std::bit_cast<std::uint32_t>(grid_m::sx) &&
         std::bit_cast<std::uint32_t>(sy) == std::bit_cast<std::uint32_t>(grid_m::sy) &&
         std::bit_cast<std::uint32_t>(sz) == std::bit_cast<std::uint32_t>(grid_m::sz);
}

// A restart on another mesh would cut every record at the wrong place and garble the fields
// without a word, one in another box would give the old snapshots the coordinates of the new one.
// "grid.nml" records the mesh and box of the snapshots beside it: when it is there, it must give
// all of them, and they must be the run's.
static void check_stored_mesh(int s) {
  using namespace grid_m;
  const StoredMesh m = stored_mesh();
  const std::string which = "snapshot " + num(s);
  if (!m.unreadable.empty())
    throw run_error("read_snapshot: cannot read grid.nml to check the mesh of " + which + ": " + m.unreadable);
  if (!m.damaged.empty()) throw run_error("read_snapshot: " + which + ": " + m.damaged);
  if (!m.present) return;
  if (!m.same_mesh())
    throw run_error("read_snapshot: grid.nml holds a " + mesh_text(m.mx, m.my, m.mz) + " mesh but the run has " +
                    mesh_text(mx, my, mz) + "; " + which + " of snapshot.dat cannot be read on this mesh");
  if (!m.same_box())
    throw run_error("read_snapshot: grid.nml holds a box of " + box_text(m.sx, m.sy, m.sz) + " but the run has " +
                    box_text(sx, sy, sz) + " (sx, sy, sz); " + which +
                    " of snapshot.dat would go on in a box it was not made in");
}

void SnapshotClock::add(float t, float dt) {
  // Written before its time: the final snapshot of a run that stopped early. The schedule of the
  // run goes on as it was.
  if (started_ && t < tnext_) return;
  // Snapshot written at the first step that reached the time it was due: the step before it
  // (from t - dt, up to the rounding of the sum) lay below that time, or wrote the snapshot before.
  const double slack = double(std::nextafter(t, INFINITY)) - double(t);
  const bool follows = started_ && t >= tnext_ &&
                       (double(t) - double(dt) < double(tnext_) + slack || float(double(t_prev_) + double(dt)) == t);
  tnext_ = follows ? float(double(tnext_) + double(tsnap_)) : first_multiple_above(t, tsnap_);
  t_prev_ = t;
  started_ = true;
}

namespace {

// Makes the directory entries of the run's files (a file created, a file renamed) durable.
void sync_directory() {
  Fd d(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0 && ::fsync(d.fd) != 0) { /* a directory that cannot be synced keeps its entries in memory */ }
}

bool sync_data(int fd) { return ::fdatasync(fd) == 0 || errno == EINVAL; }

// The time record of a snapshot that is being written: t and dt not a number and the reserved
// word "part". It goes to time.dat, on disk, before the first byte of the fields; the snapshot's
// own record replaces it once every field is on disk.
void pending_record(unsigned char* rec) {
  const std::uint32_t nan = 0x7fc00000u;
  for (int w = 0; w < 2; ++w)
    for (int b = 0; b < 4; ++b) rec[4 * w + b] = static_cast<unsigned char>(nan >> (8 * b));
  std::memcpy(rec + 8, "part", 4);
}

bool committed(const unsigned char* rec) { return rec[8] == 0 && rec[9] == 0 && rec[10] == 0 && rec[11] == 0; }

std::string pending_text(int p) {
  return "snapshot " + num(p) + " is incomplete (time.dat marks it as being written: the run that wrote it stopped "
         "before it was complete)";
}

std::string last_complete_text(int p) {
  return p > 1 ? "the last complete snapshot is " + num(p - 1) : std::string("no snapshot before it is complete");
}

// The first record of time.dat's first n records (1 ... n) that is not committed, or 0.
int first_pending(int fd, std::int64_t n) {
  constexpr std::int64_t chunk = 4096;
  std::vector<unsigned char> buf(std::size_t(std::min<std::int64_t>(chunk, std::max<std::int64_t>(n, 1)) * time_record));
  for (std::int64_t first = 0; first < n; first += chunk) {
    const std::int64_t m = std::min<std::int64_t>(chunk, n - first);
    if (!read_all(fd, buf.data(), m * time_record, first * time_record)) return 0;
    for (std::int64_t r = 0; r < m; ++r)
      if (!committed(buf.data() + r * time_record)) return int(first + r + 1);
  }
  return 0;
}

// The first snapshot this run writes is checked against the records before it once: a run that
// stopped while writing snapshot p leaves p marked, and a snapshot written beyond it would never
// count as complete.
bool records_checked = false;

// Writes the current state as snapshot s. The commit protocol, on every snapshot:
//   1. time.dat: record s becomes the pending record, on disk (fdatasync) before any field;
//   2. snapshot.dat: the eight fields, then fdatasync;
//   3. time.dat: record s becomes (t, dt, 0), then fdatasync: from here on the snapshot counts;
//   4. grid.nml: written to grid.nml.tmp and synced before step 1, renamed over grid.nml here.
//      When there is no grid.nml yet it is renamed into place before step 1 instead, so that a
//      complete snapshot never lacks its mesh.
// A run stopped at any instant leaves every snapshot either complete (its record committed, its
// fields whole on disk) or marked, never a record that reads as complete over mixed fields.
void store_snapshot(int s, bool isothermal, const BeforeCommit& before_commit) {
  using namespace grid_m;
  const std::string which = "snapshot " + num(s);
  if (s < 1)
    throw run_error("write_snapshot: " + which + " cannot be written to snapshot.dat: snapshot numbers start at 1");
  if (s == INT_MAX && numbers_used_up)
    throw run_error("write_snapshot: snapshot numbers end at " + num(INT_MAX) + "; no number is left for the next snapshot");
  const std::int64_t L = record_length();
  const std::int64_t end = snapshot_end(s);
  if (end < 0) throw run_error("write_snapshot: " + which + " lies beyond the largest offset of snapshot.dat");
  const std::int64_t start = end - mvar * L;
  const std::int64_t time_off = (std::int64_t(s) - 1) * time_record;
  struct stat st;
  const bool grid_there = ::stat(grid_file, &st) == 0;
  if (grid_there && S_ISDIR(st.st_mode))
    throw run_error("write_snapshot: cannot replace grid.nml for " + which + ": it is a directory");
  // A state gone non-finite is not written over a good snapshot.
  check_finite_state(s, isothermal);

  OutFile snap(snapshot_file), times(time_file);
  bool temp_made = false, grid_made = false;
  // Set once a field may have reached old bytes of snapshot.dat: the old snapshot s is gone, and
  // its record must stay marked.
  bool old_fields_touched = false;
  // Only the master puts the files back (the others never opened them).
  auto roll_back = [&](std::string m) {
    if (layer::master) {
      if (temp_made) ::unlink(grid_temp);
      if (grid_made) ::unlink(grid_file);
      if (old_fields_touched && times.size >= time_off + time_record) {
        times.saved_len = 0;  // the pending record stays
        m += " (the old " + which + " it was replacing is lost: time.dat marks it incomplete)";
      }
      times.restore();
      snap.restore();
    }
    throw run_error(m);
  };
  auto fail_because = [&](const std::string& msg, const std::string& why) {
    roll_back("write_snapshot: " + msg + ": " + why);
  };
  auto fail = [&](const std::string& msg) { fail_because(msg, reason()); };

  // The master alone creates the files, writes grid.nml and the time records, and puts them back
  // after a failure; every process writes its part of the fields.
  auto on_master = [&](const std::function<void()>& body) {
    records::on_master("write_snapshot", body, which + " failed on the master process");
  };

  auto write_grid = [&] {
    const std::string text = params::format_group("grid", grid_group());
    // Created afresh and never through a symbolic link; one left behind by a run that was killed
    // is removed first (the directory lock keeps other runs out).
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    Fd g(::open(grid_temp, flags, 0666));
    if (g.fd < 0 && errno == EEXIST && ::unlink(grid_temp) == 0) g.fd = ::open(grid_temp, flags, 0666);
    if (g.fd < 0) {
      const int err = errno;
      if (::lstat(grid_temp, &st) == 0 && !S_ISREG(st.st_mode))
        fail_because(std::string("cannot create ") + grid_temp + " to write grid.nml for " + which,
                     "it is " + fileio::kind(st.st_mode));
      errno = err;
      fail(std::string("cannot create ") + grid_temp + " to write grid.nml for " + which);
    }
    temp_made = true;
    if (!write_all(g.fd, text.data(), std::int64_t(text.size()), 0) || !sync_data(g.fd) || !g.close())
      fail(std::string("cannot write ") + grid_temp + " for grid.nml of " + which);
  };
  auto replace_grid = [&] {
    if (::rename(grid_temp, grid_file) != 0) fail("cannot replace grid.nml for " + which);
    temp_made = false;
    sync_directory();
  };

  on_master([&] {
    // Both binary files are opened before either is written, so that one that cannot be had leaves
    // the other untouched.
    if (!snap.open(O_WRONLY)) fail_because("cannot create or open snapshot.dat for " + which, snap.why());
    if (!times.open(O_RDWR)) fail_because("cannot create or open time.dat for " + which, times.why());
    // Snapshots follow one another: one beyond the end would leave a hole of zero bytes (a sparse
    // file of any size for a large snapshot number) that reads back as a state of zeros.
    auto hole = [&](const char* file, std::int64_t size, std::int64_t record, std::int64_t first_record) {
      if (size >= first_record) return;
      const std::int64_t held = size / record;
      fail_because(which + " would leave a hole in " + file + ", which holds " + num(held) +
                       (held == 1 ? " snapshot" : " snapshots"),
                   "snapshots are written one after another (iwrite in group io)");
    };
    hole(snapshot_file, snap.size, mvar * L, start);
    hole(time_file, times.size, time_record, time_off);
    if (!records_checked) {
      const int p = first_pending(times.fd.fd, std::min<std::int64_t>(s - 1, times.size / time_record));
      if (p > 0)
        fail_because(which + " would follow snapshot " + num(p) + ", which time.dat marks as being written (its run "
                     "stopped before it was complete)",
                     "it would never count as complete; " + last_complete_text(p) + ", restart from it or before");
      records_checked = true;
    }
    if (snap.created || times.created) sync_directory();

    if (layer::master) std::cout << snapshot_line("write_snapshot", s, t) << std::flush;

    write_grid();
    if (!grid_there) {
      replace_grid();
      grid_made = true;
    }
    // 1. The record is marked as being written, on disk before any field changes.
    unsigned char rec[time_record];
    pending_record(rec);
    times.save(time_off, time_record);
    times.touched = true;
    if (!write_all(times.fd.fd, rec, time_record, time_off) || !sync_data(times.fd.fd))
      fail("cannot write " + which + " to time.dat");
  });

  // 2. Each field goes out as one contiguous block straight from its storage, every process
  // writing its part of it; then all of it is put on disk.
  snap.touched = true;
  old_fields_touched = snap.size > start;
  std::int64_t off = start;
  bool written = true;
  int write_error = 0;
  for (const grid_m::Evolved& v : grid_m::evolved()) {
    Field* f = v.f;
    swap_to_little_endian(f->data(), f->size());
    const bool mine = layer::write_part(snap.fd.fd, snapshot_file, *f, off);
    if (!mine) write_error = errno;
    swap_to_little_endian(f->data(), f->size());
    written = layer::all(mine);
    if (!written) break;
    off += L;
  }
  // What reached the file decides, not what the transfers reported: a collective write can
  // report success for bytes that a full disk or a file-size limit kept out of the file. The
  // master looks before anything is synced.
  std::int64_t size_now = -1;
  if (written && layer::master) {
    struct stat now;
    if (::fstat(snap.fd.fd, &now) == 0) size_now = std::int64_t(now.st_size);
    else write_error = errno;
  }
  if (written) written = layer::all(!layer::master || size_now >= end);
  if (written) {
    const bool mine = layer::sync_file(snap.fd.fd, snapshot_file);
    if (!mine) write_error = errno;
    written = layer::all(mine);
  }
  // The records of the step beside the snapshot, on disk before it counts.
  std::string records_failure;
  if (written && before_commit) {
    try {
      before_commit(s);
    } catch (const run_error& e) {
      records_failure = e.what();
    }
  }
  on_master([&] {
    // The snapshot does not count without the records of its step.
    if (!records_failure.empty()) roll_back(records_failure);
    if (!written) {
      struct stat now;
      if (size_now < 0 && ::fstat(snap.fd.fd, &now) == 0) size_now = std::int64_t(now.st_size);
      fail_because("cannot write " + which + " to snapshot.dat",
                   missing_cause(snap.fd.fd, start, end, size_now < 0 ? end : size_now, write_error));
    }
    if (!snap.fd.close()) fail("cannot write " + which + " to snapshot.dat");
    // 2b. The state of the forcing that goes with the fields, on disk before the commit.
    std::string why;
    if (!force::write_state(s, t, why)) fail_because(std::string("cannot write ") + which + " to " + force::state_file, why);
    // 3. The commit.
    unsigned char rec[time_record] = {};
    std::memcpy(rec, &t, 4);
    std::memcpy(rec + 4, &dt, 4);
    swap_to_little_endian(rec, 2);
    if (!write_all(times.fd.fd, rec, time_record, time_off) || !sync_data(times.fd.fd) || !times.fd.close())
      fail("cannot write " + which + " to time.dat");
    // 4. The snapshot is complete: nothing below puts the files back.
    grid_made = false;
    times.touched = snap.touched = false;
    times.created = snap.created = false;
    old_fields_touched = false;
    if (grid_there) replace_grid();
  });
  if (s == INT_MAX) numbers_used_up = true;
  saved = {s, t, io_m::it, false};
}

}  // namespace

const SavedState& saved_state() { return saved; }

void remove_stale_grid_temp() {
  struct stat st;
  if (layer::master && ::lstat(grid_temp, &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
    ::unlink(grid_temp);
}

HeldSnapshots held_snapshots(int first) {
  HeldSnapshots h;
  Fd tf(::open(time_file, O_RDONLY | O_CLOEXEC | O_NONBLOCK)), sf(::open(snapshot_file, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat ts, ss;
  if (tf.fd < 0 || sf.fd < 0 || ::fstat(tf.fd, &ts) != 0 || ::fstat(sf.fd, &ss) != 0 || !S_ISREG(ts.st_mode) ||
      !S_ISREG(ss.st_mode))
    return h;
  const std::int64_t per = grid_m::mvar * record_length();
  std::int64_t n = std::min<std::int64_t>(std::int64_t(ts.st_size) / time_record, per > 0 ? std::int64_t(ss.st_size) / per : 0);
  if (const int p = first_pending(tf.fd, n)) n = p - 1;
  h.count = int(std::min<std::int64_t>(n, INT_MAX));
  auto time_of = [&](int r, float& t) {
    unsigned char rec[time_record];
    if (!read_all(tf.fd, rec, time_record, std::int64_t(r - 1) * time_record)) return false;
    swap_to_little_endian(rec, 1);
    std::memcpy(&t, rec, 4);
    return true;
  };
  if (first >= 1 && first <= h.count && (!time_of(first, h.t_first) || !time_of(h.count, h.t_last))) h.count = 0;
  return h;
}

void warn_overwritten_run(const HeldSnapshots& h) {
  if (!layer::master || h.count < 1) return;
  std::cerr << "warning: snapshot.dat: holds " << (h.count == 1 ? "a snapshot" : num(h.count) + " snapshots")
            << " of an earlier run of this mesh (t = " << text::real(h.t_first)
            << (h.count == 1 ? "" : " to " + text::real(h.t_last))
            << "); this run from the initial state (iread = 0) writes over them from snapshot 1 on\n"
            << std::flush;
}

void warn_snapshots_left_behind() {
  if (!layer::master) return;
  const int last = saved.number;
  const HeldSnapshots h = held_snapshots(last + 1);
  if (h.count <= last) return;
  const int left = h.count - last;
  const std::string which = left == 1 ? "snapshot " + num(h.count) + " (t = " + text::real(h.t_last) + ") of an earlier run stays"
                                      : "snapshots " + num(last + 1) + " to " + num(h.count) + " (t = " +
                                            text::real(h.t_first) + " to " + text::real(h.t_last) +
                                            ") of an earlier run stay";
  std::cerr << "warning: snapshot.dat: " << which << " after this run's last snapshot " << last
            << ", and readers take " << (left == 1 ? "it" : "them") << " for this run's continuation; truncate -s "
            << snapshot_end(last) << " snapshot.dat and truncate -s " << std::int64_t(last) * time_record
            << " time.dat remove " << (left == 1 ? "it" : "them") << "\n"
            << std::flush;
}

bool write_snapshot(bool isothermal, const BeforeCommit& before_commit) {
  using io_m::iwrite, io_m::tnext, io_m::tsnap;
  // An ordered comparison: a NaN in either value writes the snapshot.
  if (tnext > grid_m::t) return false;
  store_snapshot(iwrite, isothermal, before_commit);
  tnext = float(double(tnext) + double(tsnap));
  if (iwrite != INT_MAX) iwrite = iwrite + 1;
  return true;
}

int write_final_snapshot(bool isothermal, const BeforeCommit& before_commit) {
  const int s = io_m::iwrite;
  store_snapshot(s, isothermal, before_commit);
  if (io_m::iwrite != INT_MAX) io_m::iwrite = io_m::iwrite + 1;
  return s;
}

void read_snapshot(bool isothermal) {
  using namespace grid_m;
  using io_m::iread, io_m::tnext, io_m::tsnap;
  const int s = iread;
  const std::string which = "snapshot " + num(s);
  if (s < 1)
    throw run_error("read_snapshot: " + which +
                    " cannot be read from snapshot.dat: snapshot numbers start at 1 (iread in group io)");
  check_stored_mesh(s);

  // Every check comes before the first byte is read into memory. A missing "time.dat" is taken as
  // an empty one (so the record lies beyond its end) but is not created: a failed restart leaves
  // the directory as it was. Neither file is opened in a way that could wait on a FIFO.
  std::string why;
  Fd tf(fileio::open_regular(time_file, O_RDONLY, why));
  if (tf.fd < 0) {
    if (errno == ENOENT) throw run_error("read_snapshot: " + which + " lies beyond the end of time.dat, which does not exist");
    throw run_error("read_snapshot: cannot open time.dat to read " + which + ": " + why);
  }
  struct stat st;
  if (::fstat(tf.fd, &st) != 0) throw run_error("read_snapshot: cannot open time.dat to read " + which + ": " + reason());
  const std::int64_t tsize = std::int64_t(st.st_size);
  if (tsize < std::int64_t(s) * time_record)
    throw run_error("read_snapshot: " + which + " lies beyond the end of time.dat (" + num(tsize / time_record) +
                    " records)");

  Fd sf(fileio::open_regular(snapshot_file, O_RDONLY, why));
  if (sf.fd < 0) {
    if (errno == ENOENT) throw run_error("read_snapshot: snapshot.dat is missing; cannot read " + which);
    throw run_error("read_snapshot: cannot open snapshot.dat to read " + which + ": " + why);
  }
  if (::fstat(sf.fd, &st) != 0)
    throw run_error("read_snapshot: cannot open snapshot.dat to read " + which + ": " + reason());
  const std::int64_t ssize = std::int64_t(st.st_size);
  const std::int64_t L = record_length();
  const std::int64_t end = snapshot_end(s);
  if (end < 0 || ssize < end)
    throw run_error("read_snapshot: " + which + " lies beyond the end of snapshot.dat (" + num(ssize) +
                    " bytes, " + num(mvar * L) + " per snapshot)");

  // The times of snapshots 1 ... s, in order: the last is the restart time, and all of them give
  // the time of the next snapshot as the run that wrote them had it.
  SnapshotClock clock(tsnap);
  float t_read = 0, dt_read = 0;
  bool early = false;
  {
    constexpr std::int64_t chunk = 4096;
    std::vector<unsigned char> buf(std::size_t(std::min<std::int64_t>(chunk, s) * time_record));
    for (std::int64_t first = 0; first < s; first += chunk) {
      const std::int64_t n = std::min<std::int64_t>(chunk, s - first);
      if (!read_all(tf.fd, buf.data(), n * time_record, first * time_record))
        throw run_error("read_snapshot: cannot read " + which + " from time.dat: " + reason());
      for (std::int64_t r = 0; r < n; ++r) {
        unsigned char* rec = buf.data() + r * time_record;
        // Only the snapshots before the first incomplete one count (the tools read the same).
        if (!committed(rec)) {
          const int p = int(first + r + 1);
          throw run_error("read_snapshot: " + pending_text(p) + (p < s ? "; " + which + " lies beyond it" : "") +
                          "; " + last_complete_text(p));
        }
        swap_to_little_endian(rec, 2);
        std::memcpy(&t_read, rec, 4);
        std::memcpy(&dt_read, rec + 4, 4);
        early = clock.early(t_read);
        clock.add(t_read, dt_read);
      }
    }
  }
  tf.close();
  if (!(std::isfinite(t_read) && t_read >= 0))
    throw run_error("read_snapshot: " + which + " of time.dat has t = " + text::real(t_read) +
                    "; a restart needs a finite time of at least 0");
  if (!(std::isfinite(dt_read) && dt_read > 0))
    throw run_error("read_snapshot: " + which + " of time.dat has dt = " + text::real(dt_read) +
                    ", not a positive finite time step");

  // A time so large that a step leaves it unchanged in 32 bits (3.4e38) would never reach the end
  // time, nor any snapshot or record time after it.
  if (float(double(t_read) + double(dt_read)) == t_read)
    throw run_error("read_snapshot: the time of " + which + " in time.dat, t = " + text::real(t_read) +
                    ", is one that a step of dt = " + text::real(dt_read) +
                    " leaves unchanged in 32 bits; a restart needs a time that steps advance");

  if (layer::master) std::cout << snapshot_line("read_snapshot", s, t_read) << std::flush;

  std::int64_t off = end - mvar * L;
  for (const grid_m::Evolved& v : grid_m::evolved()) {
    Field* f = v.f;
    if (!layer::all(layer::read_part(sf.fd, snapshot_file, *f, off)))
      throw run_error("read_snapshot: cannot read " + which + " from snapshot.dat: " + reason());
    swap_to_little_endian(f->data(), f->size());
    off += L;
  }
  sf.close();
  check_starting_state("read_snapshot: " + which + " of snapshot.dat", isothermal);
  {
    // The state of the forcing that goes with the snapshot.
    std::string failure;
    try {
      force::read_state(s, t_read);
    } catch (const run_error& e) {
      failure = e.what();
    }
    if (!layer::all(failure.empty()))
      throw run_error(failure.empty() ? std::string("read_snapshot: ") + force::state_file + " cannot be read for " + which
                                      : failure);
  }

  t = t_read;
  dt = dt_read;
  tnext = clock.tnext();
  saved = {s, t, io_m::it, early};
}
