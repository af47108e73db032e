#include "snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "error.hpp"
#include "format.hpp"
#include "grid.hpp"
#include "fileio.hpp"
#include "io.hpp"
#include "layer.hpp"
#include "params/params.hpp"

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

// The eight evolved fields in the order of their records within a snapshot.
std::array<Field*, grid_m::mvar> snapshot_fields() {
  using namespace grid_m;
  return {&rho, &px, &py, &pz, &e, &bx, &by, &bz};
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
  bool regular = false;
  std::int64_t size = 0;  // size before this write
  // Bytes of the region about to be overwritten that lay inside the old file (time.dat only).
  unsigned char saved[time_record] = {};
  std::int64_t saved_off = 0, saved_len = 0;
  bool touched = false;

  explicit OutFile(const char* n) : name(n) {}

  // Opens the file, creating it if needed; never truncates.
  bool open(int mode) {
    fd.fd = ::open(name, mode | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd.fd >= 0) {
      created = true;
    } else if (errno == EEXIST) {
      fd.fd = ::open(name, mode | O_CLOEXEC);
    }
    if (fd.fd < 0) return false;
    struct stat st;
    if (::fstat(fd.fd, &st) != 0) return false;
    regular = S_ISREG(st.st_mode);
    size = regular ? std::int64_t(st.st_size) : 0;
    return true;
  }

  // Keeps the old contents of [off, off + len) (len <= 12) so that they can be written back.
  void save(std::int64_t off, std::int64_t len) {
    saved_off = off;
    saved_len = 0;
    if (!regular || created || off >= size) return;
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
    if (!touched || !regular) return;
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

// A restart on another mesh would cut every record at the wrong place and garble the fields
// without a word. "grid.nml" records the mesh of the snapshots beside it: when it is there, its
// mx, my, mz must be the run's.
void check_stored_mesh(int s) {
  using namespace grid_m;
  struct stat st;
  if (::stat(grid_file, &st) != 0) {
    if (errno == ENOENT) return;
    throw run_error(std::string("read_snapshot: cannot read grid.nml to check the mesh of snapshot ") + num(s) +
                    ": " + std::strerror(errno));
  }
  const std::string prefix = "read_snapshot: cannot read grid.nml to check the mesh of snapshot " + num(s);
  if (!S_ISREG(st.st_mode)) throw run_error(prefix + ": not a regular file");
  Fd f(::open(grid_file, O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) throw run_error(prefix + ": " + std::strerror(errno));
  std::string text(std::size_t(st.st_size), '\0');
  if (!read_all(f.fd, text.data(), std::int64_t(text.size()), 0)) throw run_error(prefix + ": " + reason());
  // Variables the file does not set count as the run's.
  int smx = mx, smy = my, smz = mz, smpi_mx = mpi_mx, smpi_my = mpi_my, smpi_mz = mpi_mz;
  float ssx = sx, ssy = sy, ssz = sz;
  const params::Group stored = {params::var("mx", smx),         params::var("my", smy),
                                params::var("mz", smz),         params::var("sx", ssx),
                                params::var("sy", ssy),         params::var("sz", ssz),
                                params::var("mpi_mx", smpi_mx), params::var("mpi_my", smpi_my),
                                params::var("mpi_mz", smpi_mz)};
  try {
    params::read_group_text(text, grid_file, "grid", stored);
  } catch (const run_error& e) {
    throw run_error("read_snapshot: snapshot " + num(s) + ": " + e.what());
  }
  if (smx != mx || smy != my || smz != mz)
    throw run_error("read_snapshot: grid.nml holds a " + num(smx) + " x " + num(smy) + " x " + num(smz) +
                    " mesh but the run has " + num(mx) + " x " + num(my) + " x " + num(mz) + "; snapshot " +
                    num(s) + " of snapshot.dat cannot be read on this mesh");
}

}  // namespace

void write_snapshot() {
  using namespace grid_m;
  using io_m::iwrite, io_m::tnext, io_m::tsnap;
  // An ordered comparison: a NaN in either value writes the snapshot.
  if (tnext > t) return;

  const int s = iwrite;
  const std::string which = "snapshot " + num(s);
  if (s < 1)
    throw run_error("write_snapshot: " + which + " cannot be written to snapshot.dat: snapshot numbers start at 1");
  const std::int64_t L = record_length();
  const std::int64_t end = snapshot_end(s);
  if (end < 0) throw run_error("write_snapshot: " + which + " lies beyond the largest offset of snapshot.dat");
  const std::int64_t start = end - mvar * L;
  struct stat st;
  if (::stat(grid_file, &st) == 0 && S_ISDIR(st.st_mode))
    throw run_error("write_snapshot: cannot replace grid.nml for " + which + ": it is a directory");

  if (master) std::cout << snapshot_line("write_snapshot", s, t) << std::flush;

  OutFile snap(snapshot_file), times(time_file);
  bool temp_made = false;
  auto fail = [&](const std::string& msg) {
    const std::string why = reason();
    const std::string m = "write_snapshot: " + msg + ": " + why;
    if (temp_made) ::unlink(grid_temp);
    times.restore();
    snap.restore();
    throw run_error(m);
  };

  // The master alone creates the files, writes grid.nml's new text and the time record, and puts
  // them back after a failure; every process then writes its part of the fields.
  auto on_master = [&](auto&& body) {
    std::string failure;
    if (master) {
      try {
        body();
      } catch (const run_error& e) {
        failure = e.what();
      }
    }
    if (!layer::all(failure.empty()))
      throw run_error(failure.empty() ? "write_snapshot: " + which + " failed on the master process" : failure);
  };

  on_master([&] {
  // Both binary files are opened before either is written, so that one that cannot be had leaves
  // the other untouched.
  if (!snap.open(O_WRONLY)) fail("cannot create or open snapshot.dat for " + which);
  if (!times.open(O_RDWR)) fail("cannot create or open time.dat for " + which);

  {
    const std::string text = params::format_group("grid", grid_group());
    Fd g(::open(grid_temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (g.fd < 0) fail(std::string("cannot create ") + grid_temp + " to write grid.nml for " + which);
    temp_made = true;
    if (!write_all(g.fd, text.data(), std::int64_t(text.size()), 0) || !g.close())
      fail(std::string("cannot write ") + grid_temp + " for grid.nml of " + which);
  }

  // time.dat first: it is small, so its old record can be kept and put back if snapshot.dat then
  // fails.
  {
    unsigned char rec[time_record] = {};
    std::memcpy(rec, &t, 4);
    std::memcpy(rec + 4, &dt, 4);
    swap_to_little_endian(rec, 2);
    const std::int64_t off = (std::int64_t(s) - 1) * time_record;
    times.save(off, time_record);
    times.touched = true;
    if (!write_all(times.fd.fd, rec, time_record, off)) fail("cannot write " + which + " to time.dat");
  }
  });

  // Each field goes out as one contiguous block straight from its storage.
  snap.touched = true;
  std::int64_t off = start;
  for (Field* f : snapshot_fields()) {
    swap_to_little_endian(f->data(), f->size());
    const bool written = layer::write_part(snap.fd.fd, snapshot_file, *f, off);
    const int err = errno;
    swap_to_little_endian(f->data(), f->size());
    errno = err;
    if (!layer::all(written)) fail("cannot write " + which + " to snapshot.dat");
    off += L;
  }
  on_master([&] {
  if (!times.fd.close()) fail("cannot write " + which + " to time.dat");
  if (!snap.fd.close()) fail("cannot write " + which + " to snapshot.dat");

  if (::rename(grid_temp, grid_file) != 0) {
    const std::string m = "write_snapshot: cannot replace grid.nml for " + which + ": " + reason();
    ::unlink(grid_temp);
    throw run_error(m);
  }
  });

  tnext = float(double(tnext) + double(tsnap));
  iwrite = iwrite + 1;
}

void read_snapshot() {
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
  // the directory as it was.
  Fd tf(::open(time_file, O_RDONLY | O_CLOEXEC));
  if (tf.fd < 0) {
    if (errno == ENOENT) throw run_error("read_snapshot: " + which + " lies beyond the end of time.dat, which does not exist");
    throw run_error("read_snapshot: cannot open time.dat to read " + which + ": " + reason());
  }
  struct stat st;
  if (::fstat(tf.fd, &st) != 0) throw run_error("read_snapshot: cannot open time.dat to read " + which + ": " + reason());
  const std::int64_t tsize = S_ISREG(st.st_mode) ? std::int64_t(st.st_size) : 0;
  if (tsize < std::int64_t(s) * time_record)
    throw run_error("read_snapshot: " + which + " lies beyond the end of time.dat (" + num(tsize / time_record) +
                    " records)");

  Fd sf(::open(snapshot_file, O_RDONLY | O_CLOEXEC));
  if (sf.fd < 0) {
    if (errno == ENOENT) throw run_error("read_snapshot: snapshot.dat is missing; cannot read " + which);
    throw run_error("read_snapshot: cannot open snapshot.dat to read " + which + ": " + reason());
  }
  if (::fstat(sf.fd, &st) != 0)
    throw run_error("read_snapshot: cannot open snapshot.dat to read " + which + ": " + reason());
  const std::int64_t ssize = S_ISREG(st.st_mode) ? std::int64_t(st.st_size) : 0;
  const std::int64_t L = record_length();
  const std::int64_t end = snapshot_end(s);
  if (end < 0 || ssize < end)
    throw run_error("read_snapshot: " + which + " lies beyond the end of snapshot.dat (" + num(ssize) +
                    " bytes, " + num(mvar * L) + " per snapshot)");

  unsigned char rec[8];
  if (!read_all(tf.fd, rec, 8, (std::int64_t(s) - 1) * time_record))
    throw run_error("read_snapshot: cannot read " + which + " from time.dat: " + reason());
  swap_to_little_endian(rec, 2);
  float t_read, dt_read;
  std::memcpy(&t_read, rec, 4);
  std::memcpy(&dt_read, rec + 4, 4);
  tf.close();

  if (master) std::cout << snapshot_line("read_snapshot", s, t_read) << std::flush;

  std::int64_t off = end - mvar * L;
  for (Field* f : snapshot_fields()) {
    if (!layer::all(layer::read_part(sf.fd, snapshot_file, *f, off)))
      throw run_error("read_snapshot: cannot read " + which + " from snapshot.dat: " + reason());
    swap_to_little_endian(f->data(), f->size());
    off += L;
  }
  sf.close();

  t = t_read;
  dt = dt_read;
  // The first whole multiple of tsnap above t.
  const double n = std::trunc(double(t) / double(tsnap));
  tnext = float(double(tsnap) * (n + 1.0));
}
