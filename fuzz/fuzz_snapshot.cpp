// libFuzzer entry for the restart reader.
#include "snapshot_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_targets::snapshot_files_one_input(data, size);
}
