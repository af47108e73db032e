#pragma once
// Parameter groups in the namelist syntax of "input.txt" and "grid.nml":
//
//   &grid  mx = 64, my = 64 ! a comment
//          mz=64  sx = 1.0e0 /
//   &init_model kv = 1., 4., 16.  amp(2) = 0.13 /
//
// A group opens with '&' and its name (followed by a blank, line end, comma or '/'), holds
// assignments separated by commas, blanks or line ends, and closes with '/'. Names are matched
// without regard to case. An array takes a list from its first element (or from `name(i)`); a
// shorter list leaves the rest unchanged, an empty entry between commas skips an element, and
// `r*v` repeats v r times. Reals accept E or D exponents, and an integer written for a real is
// that real. Everything outside the group being read is skipped; '!' starts a comment.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace params {

// A duration is a real number of seconds written as seconds (3600, 1.5e3) or as a clock reading
// hh:mm:ss or d-hh:mm:ss, bare or in quotes ('12:00:00'), and stored in a float. A word is a name
// (a letter, then letters, digits or '_'), written bare or in quotes ('rho'), and held in lower
// case in a std::string; '' is an empty word.
enum class Type { integer, real, duration, choice, word };

struct Var {
  std::string name;  // lower case
  Type type;
  void* ptr;
  int count;  // 1 for a scalar
  // A choice: one of these words (lower case), written quoted ('exact') or bare and matched without
  // regard to case; the int at ptr holds its position in the list.
  std::vector<std::string> choices = {};
};

inline Var var(const char* name, int& v) { return {name, Type::integer, &v, 1}; }
inline Var var(const char* name, float& v) { return {name, Type::real, &v, 1}; }
inline Var duration(const char* name, float& v) { return {name, Type::duration, &v, 1}; }
inline Var var(const char* name, int& v, std::vector<std::string> choices) {
  return {name, Type::choice, &v, 1, std::move(choices)};
}
template <std::size_t N>
inline Var var(const char* name, float (&v)[N]) {
  return {name, Type::real, v, int(N)};
}
template <std::size_t N>
inline Var var(const char* name, int (&v)[N]) {
  return {name, Type::integer, v, int(N)};
}
template <std::size_t N>
inline Var var(const char* name, std::string (&v)[N]) {
  return {name, Type::word, v, int(N)};
}

using Group = std::vector<Var>;

// The groups of "input.txt": the six the run reads in this order, and the optional forcing.
inline constexpr std::string_view groups[] = {"grid", "mhd", "io", "timestp", "init", "init_model", "force"};

// Opens the parameter file for the run; it stays open and every group read rereads it from its
// beginning. Throws run_error naming the file when it cannot be opened.
void open_file(const std::string& path);
// Makes `text` the parameter file, under the name `name` (for tests and tools).
void open_text(const std::string& name, std::string text);

// Reads `group` from the open parameter file into `vars`. Throws run_error naming the file, the
// line, the group and the variable on a missing group, an unknown name, a bad value or an index
// out of range.
void read_group(const std::string& group, const Group& vars);
// Whether the open parameter file holds group `group` (for groups that may be left out).
bool has_group(const std::string& group);
// The same on a given text; `file` names it in messages.
void read_group_text(std::string_view text, const std::string& file, const std::string& group,
                     const Group& vars);

// The group in the same syntax, every variable in order with its current value; reads back as the
// same values. Ends with a line end.
std::string format_group(const std::string& group, const Group& vars);

}  // namespace params
