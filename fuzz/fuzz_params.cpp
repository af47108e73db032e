// libFuzzer entry for the parameter-file reader.
#include "params_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_targets::parameter_file_one_input(data, size);
}
