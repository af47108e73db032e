#pragma once
// The parameter-file reader on arbitrary text. Every group of "input.txt" is read from the text with
// the reader's real variable lists (copied into private storage, so no run state is touched). A read
// either succeeds or throws run_error; anything else (a crash, a sanitizer report, another exception)
// is a fault. Besides, a failure must be one line that names the file and the group, and after a
// successful read the echo of the group must read back as the same bits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mesh/grid.hpp"
#include "output/io.hpp"
#include "rhs/mhd.hpp"
#include "params/params.hpp"
#include "time/timestep.hpp"

namespace fuzz_targets {

[[noreturn]] inline void fault(const std::string& what) {
  std::fprintf(stderr, "fuzz target fault: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// A group with the names, types and sizes of `like`, bound to storage of its own that holds `fill`
// in every element to begin with (a choice its first word).
class Mirror {
 public:
  Mirror(const params::Group& like, std::uint32_t fill) {
    std::size_t n = 0, w = 0;
    for (const params::Var& v : like) (v.type == params::Type::word ? w : n) += std::size_t(v.count);
    words_.assign(n, fill);
    names_.assign(w, std::string(fill ? "x" : ""));
    std::size_t at = 0, wat = 0;
    for (const params::Var& v : like) {
      if (v.type == params::Type::word) {
        vars_.push_back({v.name, v.type, &names_[wat], v.count});
        wat += std::size_t(v.count);
      } else {
        vars_.push_back({v.name, v.type, &words_[at], v.count, v.choices});
        if (v.type == params::Type::choice) words_[at] = 0;  // a choice holds the position of a word
        at += std::size_t(v.count);
      }
    }
  }
  const params::Group& vars() const { return vars_; }
  bool same_bits(const Mirror& o) const { return words_ == o.words_ && names_ == o.names_; }

 private:
  std::vector<std::uint32_t> words_;  // int and float elements, 4 bytes each
  std::vector<std::string> names_;    // word elements
  params::Group vars_;
};

struct NamedGroup {
  const char* name;
  params::Group vars;
};

inline const std::vector<NamedGroup>& parameter_groups() {
  static float b0 = 1.0f, beta = 0.1f, amp[3] = {1.0f, 0.13f, 0.0169f}, kv[3] = {1.0f, 4.0f, 16.0f};
  static const std::vector<NamedGroup> groups = {
      {"grid", grid_m::grid_group()},
      {"mhd", mhd_m::mhd_group()},
      {"io", io_m::io_group()},
      {"timestp", time_m::timestp_group()},
      {"init", {params::var("b0", b0), params::var("beta", beta)}},
      {"init_model", {params::var("amp", amp), params::var("kv", kv)}},
  };
  return groups;
}

inline int parameter_file_one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const NamedGroup& g : parameter_groups()) {
    Mirror read(g.vars, 0);
    try {
      params::read_group_text(text, "input.txt", g.name, read.vars());
    } catch (const run_error& e) {
      const std::string msg = e.what();
      if (msg.rfind("input.txt", 0) != 0) fault("message does not begin with the file name: " + msg);
      if (msg.find(std::string("group &") + g.name) == std::string::npos)
        fault("message does not name the group: " + msg);
      if (msg.find('\n') != std::string::npos) fault("message is not one line: " + msg);
      continue;
    }
    const std::string echo = params::format_group(g.name, read.vars());
    Mirror back(g.vars, 0xffc00002u);  // a NaN that no read produces: an element the echo misses shows
    try {
      params::read_group_text(echo, "echo", g.name, back.vars());
    } catch (const run_error& e) {
      fault(std::string("echo does not read back: ") + e.what() + "\n" + echo);
    }
    if (!back.same_bits(read)) fault("echo reads back as other values:\n" + echo);
  }
  return 0;
}

}  // namespace fuzz_targets
