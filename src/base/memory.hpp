#pragma once
// How much memory this process may still take: the least of the machine's physical memory, the
// limit of its control group, and what its address-space and data-size limits leave beyond what
// it already holds.
#include <cstdint>
#include <string>

struct MemoryRoom {
  std::int64_t bytes;  // INT64_MAX when nothing limits it
  std::string limit;   // which limit it is: "physical memory", "the control group's limit", ...
};
MemoryRoom memory_room();

// A number of bytes for a message: "339 GB", "48.2 MB".
std::string bytes_text(double bytes);
