/*
 * Turns namelist-style parameter text into values stored through the pointers of a caller's Var
 * table, and prints such a table back as text. The file-wide source is set by open_file or
 * open_text, which must run before read_group or has_group; read_group_text bypasses it and takes
 * its text directly. Each read builds a fresh Parser over the complete text, finds the group's
 * opening, then passes each assignment from name to index to value list, where store picks the
 * conversion by the variable's type. The parse functions report bad input by returning false, and
 * the Parser turns that into a run_error with file and line. Values stored before an error stay
 * stored.
 */
#include "params/params.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "base/error.hpp"
#include "base/fileio.hpp"
#include "base/format.hpp"

namespace params {

namespace {

// Either file is set and text is empty, or file is null and text holds the parameters. An empty
// name with no file means that nothing has been opened yet.
struct Source {
  std::string name;
  std::unique_ptr<std::ifstream> file;  // when the source is a file on disk
  std::string text;                     // when it is a text
};
Source source;

// The cast to unsigned char is needed because std::tolower is undefined for a negative char, which
// a byte above 127 can be.
std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Counting '\r' as a blank lets lines that end in CR LF read like lines that end in LF.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)); }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
// The characters that end a bare value. Because '/' is one of them, `5/3` yields the token `5` and
// leaves the parser on the '/'.
bool ends_value(char c) { return is_blank(c) || c == ',' || c == '/' || c == '!'; }

// std::from_chars takes no leading '+', so one is removed first. The number must fill the whole
// token and fit an int: `12x` and `3000000000` are both refused. On failure out keeps its old
// value.
bool parse_int(std::string_view s, int& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  long long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < INT_MIN || v > INT_MAX) return false;
  out = int(v);
  return true;
}

// sign? (digits [. digits?] | . digits) ([EeDd] sign? digits)?
bool parse_real(std::string_view s, float& out) {
  // A copy, because a D exponent is rewritten as 'e' below and strtod needs a terminated string.
  std::string t(s);
  std::size_t p = 0;
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
  // Digits on both sides of the point are counted together, so `5.` and `.5` pass while a lone `.`
  // or a bare sign is refused.
  std::size_t digits = 0;
  while (p < t.size() && std::isdigit(static_cast<unsigned char>(t[p]))) ++p, ++digits;
  if (p < t.size() && t[p] == '.') {
    ++p;
    while (p < t.size() && std::isdigit(static_cast<unsigned char>(t[p]))) ++p, ++digits;
  }
  if (digits == 0) return false;
  if (p < t.size() && std::strchr("eEdD", t[p])) {
    t[p] = 'e';
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    std::size_t e = 0;
    while (p < t.size() && std::isdigit(static_cast<unsigned char>(t[p]))) ++p, ++e;
    if (e == 0) return false;
  }
  if (p != t.size()) return false;
  const char* b = t.c_str();
  // The grammar check above has accepted a leading '+', but std::from_chars does not, so it is
  // stepped over.
  if (*b == '+') ++b;
  float v = 0;
  auto r = std::from_chars(b, t.c_str() + t.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Below the smallest normal float the nearest float (subnormal or zero) is taken; a value
    // beyond the largest float cannot be stored.
    errno = 0;
    // The double tells the two range errors apart: 1e-60 becomes 0 as a float and is taken, while
    // 1e39 exceeds FLT_MAX (about 3.4e38) and is refused. An infinity from strtod fails the same
    // comparison.
    const double d = std::strtod(b, nullptr);
    if (!(std::fabs(d) <= double(FLT_MAX))) return false;
    v = float(d);
  } else if (r.ec != std::errc() || r.ptr != t.c_str() + t.size()) {
    return false;
  }
  out = v;
  return true;
}

// seconds, or [d-]hh:mm:ss (minutes and seconds below 60), in quotes or not; never negative.
bool parse_duration(std::string_view s, float& out) {
  // Parser::values strips no quotes from a duration: '12:00:00' holds no character that ends a
  // value, so it arrives here as one token, quotes included.
  if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front()) s = s.substr(1, s.size() - 2);
  if (s.find(':') == std::string_view::npos) {
    float v = 0;
    if (!parse_real(s, v) || !(v >= 0)) return false;
    out = v;
    return true;
  }
  long long days = 0;
  // The digits-only test is stricter than parse_int, which would let a sign through. A '-' in
  // front of everything leaves an empty day count, which parse_int refuses, so negative clock
  // readings fail here.
  if (const std::size_t dash = s.find('-'); dash != std::string_view::npos) {
    int d = 0;
    if (!parse_int(s.substr(0, dash), d) || d < 0 || s.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    days = d;
    s.remove_prefix(dash + 1);
  }
  // Hours, minutes, seconds. Hours have no upper limit, so 100:00:00 is valid and gives 360000
  // seconds.
  int part[3] = {0, 0, 0};
  for (int n = 0; n < 3; ++n) {
    // The last field runs to the end of the text, so a fourth field as in 1:2:3:4 leaves `3:4`
    // here, which the digits-only test refuses. With fewer than two colons the search finds none
    // and fails.
    const std::size_t colon = n < 2 ? s.find(':') : s.size();
    if (colon == std::string_view::npos) return false;
    const std::string_view f = s.substr(0, colon);
    if (f.empty() || f.find_first_not_of("0123456789") != std::string_view::npos || !parse_int(f, part[n])) return false;
    // The last field has no colon after it, and remove_prefix must not go past the end, hence the
    // min.
    s.remove_prefix(std::min(colon + 1, s.size()));
  }
  if (part[1] >= 60 || part[2] >= 60) return false;
  // Computed in double and rounded once to float. For 1-02:30:15: 24 + 2 = 26 hours, 26 * 60 + 30
  // = 1590 minutes, 1590 * 60 + 15 = 95415 seconds.
  out = float(((double(days) * 24 + part[0]) * 60 + part[1]) * 60 + part[2]);
  return true;
}

// A word quoted with ' or " without its quotes; a bare word as it stands.
std::string_view unquoted(std::string_view tok) {
  if (tok.size() >= 2 && (tok.front() == '\'' || tok.front() == '"') && tok.back() == tok.front())
    return tok.substr(1, tok.size() - 2);
  return tok;
}

// The position of the word tok among the choices of v, or -1.
int choice(const Var& v, std::string_view tok) {
  // Only the token is lowered, so an entry of v.choices containing a capital could never match.
  const std::string word = lower(unquoted(tok));
  for (std::size_t n = 0; n < v.choices.size(); ++n)
    if (v.choices[n] == word) return int(n);
  return -1;
}

// A name, bare or quoted ('' for none), in lower case.
bool parse_word(std::string_view s, std::string& out) {
  s = unquoted(s);
  if (!s.empty() && !is_name_start(s[0])) return false;
  for (char c : s)
    if (!is_name_char(c)) return false;
  out = lower(s);
  return true;
}

// A single forward pass over the text, with p_ as the position of the next unread character. The
// text is viewed, not copied, so it must outlive the Parser. Since p_ is not rewound, one object
// serves one call of present or read.
class Parser {
 public:
  Parser(std::string_view text, const std::string& file, const std::string& group)
      : s_(text), file_(file), group_(group) {}

  bool present() {
    try {
      find_group();
    } catch (const run_error&) {
      return false;
    }
    return true;
  }

  // Expects to meet the closing '/' at the start of an entry: values returns without consuming it,
  // so that this loop can see it.
  void read(const Group& vars) {
    find_group();
    for (;;) {
      skip_separators(true);
      if (at_end()) fail(where() + "group &" + group_ + " is not closed by '/'");
      const char c = s_[p_];
      if (c == '/') return;
      // Has to come before the name test, which would otherwise report a forgotten '/' as a mere
      // unexpected token.
      refuse_next_group();
      if (!is_name_start(c)) fail(where() + "group &" + group_ + ": unexpected '" + token() + "'");
      assignment(vars);
    }
  }

 private:
  std::string_view s_;
  std::string file_, group_;
  std::size_t p_ = 0;

  [[noreturn]] void fail(const std::string& msg) const { throw run_error(msg); }
  bool at_end() const { return p_ >= s_.size(); }
  // Counts the line ends before pos, so the first line is 1. The min keeps a position at or past
  // the end of the text valid.
  int line_at(std::size_t pos) const {
    return 1 + int(std::count(s_.begin(), s_.begin() + std::min(pos, s_.size()), '\n'));
  }
  std::string where() const { return where(p_); }
  std::string where(std::size_t pos) const { return file_ + ":" + std::to_string(line_at(pos)) + ": "; }
  std::string token() const {
    std::size_t e = p_;
    while (e < s_.size() && !ends_value(s_[e])) ++e;
    if (e == p_) e = p_ + 1;
    return std::string(s_.substr(p_, e - p_));
  }

  void skip_comment() {
    while (!at_end() && s_[p_] != '\n') ++p_;
  }
  // Blanks, line ends and comments; commas too when `commas`.
  void skip_separators(bool commas) {
    while (!at_end()) {
      const char c = s_[p_];
      if (is_blank(c) || (commas && c == ',')) ++p_;
      else if (c == '!') skip_comment();
      else break;
    }
  }

  // Leaves p_ just after the group's name. The first matching opening wins, so a second group of
  // the same name is not read. After a mismatch the scan resumes right behind the '&'. The whole
  // name is compared, so seeking `init` does not stop at `&init_model`.
  void find_group() {
    const std::string want = lower(group_);
    while (!at_end()) {
      const char c = s_[p_];
      if (c == '!') {
        skip_comment();
        continue;
      }
      ++p_;
      if (c != '&') continue;
      std::size_t e = p_;
      while (e < s_.size() && is_name_char(s_[e])) ++e;
      if (lower(s_.substr(p_, e - p_)) != want) continue;
      if (e < s_.size() && !(is_blank(s_[e]) || s_[e] == ',' || s_[e] == '/')) continue;
      p_ = e;
      return;
    }
    fail(file_ + ": group &" + group_ + " not found" + misspelling());
  }

  // The group opening in the text nearest to the one sought, as a hint when that one is missing:
  // a name that is none of the groups of "input.txt" and within a few edits of the one sought
  // (` (line 4 opens &timestep; the group is named &timestp)`), or "".
  std::string misspelling() const {
    const std::string want = lower(group_);
    // The tolerated number of edits grows with the name: 2 for `timestp` (7 / 3) and 1 for `io`.
    // Starting best at limit + 1 marks that nothing near enough has been found.
    const std::size_t limit = std::max<std::size_t>(1, want.size() / 3);
    std::size_t best = limit + 1, at = 0;
    std::string name;
    bool comment = false;
    for (std::size_t p = 0; p < s_.size(); ++p) {
      if (s_[p] == '\n') comment = false;
      if (comment || s_[p] != '&') {
        comment = comment || s_[p] == '!';
        continue;
      }
      std::size_t e = p + 1;
      while (e < s_.size() && is_name_char(s_[e])) ++e;
      const std::string found = lower(s_.substr(p + 1, e - p - 1));
      // A correctly spelled group is no misspelling of another one, so `&init` is not offered as a
      // hint for a missing `&io`.
      if (found.empty() || std::find(std::begin(groups), std::end(groups), found) != std::end(groups)) continue;
      const std::size_t d = edits(found, want);
      if (d < best) best = d, at = p, name = std::string(s_.substr(p, e - p));
    }
    if (best > limit) return "";
    return " (line " + std::to_string(line_at(at)) + " opens " + name + "; the group is named &" + group_ + ")";
  }

  // The number of insertions, deletions, substitutions and swaps of neighbours that turn a into b.
  static std::size_t edits(const std::string& a, const std::string& b) {
    // d[i][j] is the cost of turning the first i characters of a into the first j of b. For `gird`
    // and `grid`, the swap at i = j = 3 gives d[1][1] + 1 = 1, and the equal last letters carry
    // that 1 to the result.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
      for (std::size_t j = 1; j <= b.size(); ++j) {
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    return d[a.size()][b.size()];
  }

  // An ampersand and a name where a name or a value of this group should stand: the group was
  // left open and the next one begins.
  void refuse_next_group() const {
    if (at_end() || s_[p_] != '&' || p_ + 1 >= s_.size() || !is_name_start(s_[p_ + 1])) return;
    std::size_t e = p_ + 1;
    while (e < s_.size() && is_name_char(s_[e])) ++e;
    fail(where() + "group &" + group_ + " is not closed by '/' before &" + std::string(s_.substr(p_ + 1, e - p_ - 1)) +
         " (put a '/' at its end)");
  }

  void assignment(const Group& vars) {
    // Kept because p_ moves on, possibly to a later line, while the messages should point at the
    // name.
    const std::size_t name_pos = p_;
    std::size_t e = p_;
    while (e < s_.size() && is_name_char(s_[e])) ++e;
    const std::string name = lower(s_.substr(p_, e - p_));
    p_ = e;
    const Var* v = nullptr;
    for (const Var& x : vars)
      if (x.name == name) v = &x;
    if (!v) {
      std::string known;
      for (const Var& x : vars) known += (known.empty() ? "" : ", ") + x.name;
      fail(where(name_pos) + "group &" + group_ + ": unknown variable '" + name + "' (known: " + known +
           ")");
    }
    skip_separators(false);
    int index = 0;
    if (!at_end() && s_[p_] == '(') {
      ++p_;
      std::size_t b = p_;
      while (!at_end() && s_[p_] != ')' && s_[p_] != '\n') ++p_;
      const std::string idx(s_.substr(b, p_ - b));
      if (at_end() || s_[p_] != ')') fail(where(name_pos) + "group &" + group_ + ": bad index '" + idx + "' of '" + name + "'");
      ++p_;
      int i = 0;
      // Blanks inside the parentheses are dropped, so `amp( 2 )` reads like `amp(2)`. The index
      // counts from 1 in the text and from 0 in memory, so this one becomes 1.
      std::string trimmed = idx;
      trimmed.erase(std::remove_if(trimmed.begin(), trimmed.end(), [](char c) { return c == ' '; }), trimmed.end());
      if (!parse_int(trimmed, i) || i < 1 || i > v->count)
        fail(where(name_pos) + "group &" + group_ + ": index " + trimmed + " of '" + name + "' outside 1 to " +
             std::to_string(v->count));
      index = i - 1;
      skip_separators(false);
    }
    if (at_end() || s_[p_] != '=')
      fail(where(name_pos) + "group &" + group_ + ": expected '=' after '" + name + "'");
    ++p_;
    values(*v, index);
  }

  // Tells a bare word that is a value from the name of the next assignment: in `a = x b = 2`, `x`
  // is followed by `b` and is a value, while `b` is followed by '=' and ends the list. It only
  // looks ahead and leaves p_ alone.
  bool next_is_assignment() const {
    std::size_t e = p_;
    while (e < s_.size() && is_name_char(s_[e])) ++e;
    while (e < s_.size() && (s_[e] == ' ' || s_[e] == '\t')) ++e;
    return e < s_.size() && (s_[e] == '=' || s_[e] == '(');
  }

  // v.ptr is cast according to v.type, so the two must agree, and it must point to v.count
  // elements. The index is tested here, before any write, because empty entries may carry it past
  // the end without an error as long as no value follows.
  void store(const Var& v, int index, std::string_view tok, std::size_t pos) {
    if (index >= v.count)
      fail(where(pos) + "group &" + group_ + ": too many values for '" + v.name + "' (it takes " +
           std::to_string(v.count) + ")");
    if (v.type == Type::choice) {
      const int n = choice(v, tok);
      if (n < 0) {
        std::string known;
        for (const std::string& c : v.choices) known += (known.empty() ? "'" : ", '") + c + "'";
        fail(where(pos) + "group &" + group_ + ": bad value '" + std::string(unquoted(tok)) + "' for '" + v.name + "' (one of " +
             known + ")");
      }
      static_cast<int*>(v.ptr)[index] = n;
      return;
    }
    bool ok;
    // The parse functions write their result only on success, so a refused value leaves its
    // element as it was.
    if (v.type == Type::integer) ok = parse_int(tok, static_cast<int*>(v.ptr)[index]);
    else if (v.type == Type::duration) ok = parse_duration(tok, static_cast<float*>(v.ptr)[index]);
    else if (v.type == Type::word) ok = parse_word(tok, static_cast<std::string*>(v.ptr)[index]);
    else ok = parse_real(tok, static_cast<float*>(v.ptr)[index]);
    if (!ok)
      fail(where(pos) + "group &" + group_ + ": bad value '" + std::string(tok) + "' for " +
           (v.type == Type::integer ? "integer"
            : v.type == Type::duration ? "duration (seconds, hh:mm:ss or d-hh:mm:ss)"
            : v.type == Type::word     ? "name"
                                       : "real") +
           " '" + v.name + "'");
  }

  // A '/' right after a value ends the group, whatever follows it: `gamma = 5/3` reads as
  // gamma = 5 and drops the 3. Text after such a '/' on the same line (other than a comment or the
  // next group) is refused instead of skipped.
  void refuse_text_after_end(const Var& v, std::string_view tok, std::size_t pos) const {
    std::size_t e = p_ + 1;
    while (e < s_.size() && (s_[e] == ' ' || s_[e] == '\t' || s_[e] == '\r')) ++e;
    if (e >= s_.size() || s_[e] == '\n' || s_[e] == '!' || s_[e] == '&') return;
    std::size_t end = e;
    while (end < s_.size() && s_[end] != '\n' && s_[end] != '!') ++end;
    while (end > e && is_blank(s_[end - 1])) --end;
    fail(where(pos) + "group &" + group_ + ": the '/' right after " + v.name + " = " + std::string(tok) +
         " ends the group there, and '" + std::string(s_.substr(e, end - e)) +
         "' after it would be skipped; write the value as one number (no fractions)");
  }

  // Called with p_ just after '='. A value consumes at most one comma behind it, so another comma
  // is an empty entry: in `1.,,16.` the first comma follows 1., the second raises the index from 1
  // to 2, and 16. goes to element 2.
  void values(const Var& v, int index) {
    for (;;) {
      skip_separators(false);
      if (at_end() || s_[p_] == '/') return;
      if (s_[p_] == ',') {  // an empty entry leaves its element unchanged
        ++index;
        ++p_;
        continue;
      }
      if (is_name_start(s_[p_]) && next_is_assignment()) return;
      refuse_next_group();
      const std::size_t pos = p_;
      std::size_t e = p_;
      if ((v.type == Type::word || v.type == Type::choice) && (s_[p_] == '\'' || s_[p_] == '"')) {
        // A quoted word, quotes and all, to the closing quote on the same line.
        const char q = s_[p_];
        // The scan goes by the quote alone, so blanks, commas and '/' inside the quotes do not end
        // the token here. Whether they are acceptable is left to store.
        e = p_ + 1;
        while (e < s_.size() && s_[e] != q && s_[e] != '\n') ++e;
        if (e >= s_.size() || s_[e] != q)
          fail(where(pos) + "group &" + group_ + ": unclosed quote in the value of '" + v.name + "'");
        ++e;
        const std::string_view tok = s_.substr(p_, e - p_);
        p_ = e;
        store(v, index++, tok, pos);
        skip_separators(false);
        if (!at_end() && s_[p_] == ',') ++p_;
        continue;
      }
      while (e < s_.size() && !ends_value(s_[e])) ++e;
      const std::string_view tok = s_.substr(p_, e - p_);
      p_ = e;
      const std::size_t star = tok.find('*');
      if (star != std::string_view::npos) {
        int repeat = 0;
        if (!parse_int(tok.substr(0, star), repeat) || repeat < 1)
          fail(where(pos) + "group &" + group_ + ": bad repeat count in '" + std::string(tok) + "' for '" +
               v.name + "'");
        const std::string_view val = tok.substr(star + 1);
        if (val.empty()) {  // r empty entries: skip r elements, no further than the end of the array
          // Comparing with the room left avoids overflow in index + repeat. With 3 elements and
          // index 1, `5*` exceeds the 2 left and gives 3, while `1*` gives 2. The max keeps an
          // index already past the end from moving back.
          index = repeat > v.count - index ? std::max(index, v.count) : index + repeat;
        } else {
          // A repeat count beyond the array stops at the first element outside it, where store
          // throws.
          for (int r = 0; r < repeat; ++r, ++index) store(v, index, val, pos);
        }
      } else {
        store(v, index++, tok, pos);
      }
      // Tested before blanks are skipped, since only a '/' touching the value is suspect; one
      // after a blank is an ordinary end of group.
      if (!at_end() && s_[p_] == '/') refuse_text_after_end(v, tok, pos);
      skip_separators(false);
      if (!at_end() && s_[p_] == ',') ++p_;
    }
  }
};

// The file is read anew on each call. The stream state is cleared first because seekg does not
// move a stream whose fail bit is set.
std::string source_text() {
  if (!source.file) {
    if (source.name.empty()) throw run_error("no parameter file is open");
    return source.text;
  }
  std::ifstream& f = *source.file;
  f.clear();
  f.seekg(0);
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) throw run_error(source.name + ": cannot be read");
  return ss.str();
}

// Adds a point to a plain integer, so 5 is written as `5.` and still looks like a real. Text with
// a point or an exponent is kept, as are inf and nan, which the 'n' catches.
std::string real_text(float v) {
  std::string s = text::real(v);
  if (s.find_first_of(".en") == std::string::npos) s += ".";
  return s;
}

}  // namespace

void open_file(const std::string& path) {
  // Each group read rereads the file from its beginning, which only a regular file allows (and
  // opening a FIFO would wait for a writer).
  std::string why;
  fileio::Fd regular(fileio::open_regular(path.c_str(), O_RDONLY, why));
  if (regular.fd < 0) throw run_error(path + ": cannot open the parameter file: " + why);
  auto f = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*f) throw run_error(path + ": cannot open the parameter file: " + std::strerror(errno));
  // Assigned only after both opens have succeeded, so a failed call leaves the previous source in
  // use.
  source = Source{path, std::move(f), {}};
}

void open_text(const std::string& name, std::string text) { source = Source{name, nullptr, std::move(text)}; }

void read_group(const std::string& group, const Group& vars) {
  const std::string t = source_text();
  read_group_text(t, source.name, group, vars);
}

bool has_group(const std::string& group) {
  const std::string t = source_text();
  return Parser(t, source.name, group).present();
}

void read_group_text(std::string_view text, const std::string& file, const std::string& group,
                     const Group& vars) {
  Parser(text, file, group).read(vars);
}

// Words are quoted so that an empty one is written as '' and not as an empty entry, which would
// leave the element unchanged on reading. Durations take the last branch and come out as seconds.
// A choice whose int is outside its list makes at() throw std::out_of_range.
std::string format_group(const std::string& group, const Group& vars) {
  std::string out = "&" + group + "\n";
  for (const Var& v : vars) {
    out += " " + v.name + " =";
    for (int n = 0; n < v.count; ++n) {
      out += n ? ", " : " ";
      if (v.type == Type::integer) out += std::to_string(static_cast<const int*>(v.ptr)[n]);
      else if (v.type == Type::choice) out += "'" + v.choices.at(std::size_t(static_cast<const int*>(v.ptr)[n])) + "'";
      else if (v.type == Type::word) out += "'" + static_cast<const std::string*>(v.ptr)[n] + "'";
      else out += real_text(static_cast<const float*>(v.ptr)[n]);
    }
    out += "\n";
  }
  out += "/\n";
  return out;
}

}  // namespace params
