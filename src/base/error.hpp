#pragma once
// A run that cannot go on throws run_error with a one-line message that names the file, group or
// variable at fault; the program entry prints it on stderr and exits with a non-zero status.
#include <stdexcept>
#include <string>

struct run_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
