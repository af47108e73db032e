// Applies the solver's twelve sixth-order operators to one field, so that the Python operators can
// be held against them bit for bit.
//
//   stagger_ops MX MY MZ DX DY DZ IN OUT
//
// IN holds MX*MY*MZ little-endian float32 values, x fastest. OUT receives twelve fields of the same
// shape in this order: xup yup zup xdn ydn zdn ddxup ddyup ddzup ddxdn ddydn ddzdn, the derivative
// weights set for the spacings DX, DY, DZ.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "ops/stagger.hpp"

int main(int argc, char** argv) {
  if (argc != 9) {
    std::cerr << "usage: stagger_ops MX MY MZ DX DY DZ IN OUT\n";
    return 2;
  }
  const int mx = std::atoi(argv[1]), my = std::atoi(argv[2]), mz = std::atoi(argv[3]);
  const float dx = std::strtof(argv[4], nullptr), dy = std::strtof(argv[5], nullptr),
              dz = std::strtof(argv[6], nullptr);
  Field f(mx, my, mz, "input");
  Field out(mx, my, mz, "result");
  const std::streamsize bytes = std::streamsize(f.size() * sizeof(float));
  std::ifstream in(argv[7], std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(f.data()), bytes)) {
    std::cerr << argv[7] << ": cannot read " << bytes << " bytes\n";
    return 1;
  }
  stagger_m::set_coefficients(dx, dy, dz);
  std::ofstream os(argv[8], std::ios::binary | std::ios::trunc);
  using Op = void (*)(const Field&, Field&);
  for (Op op : {Op(xup), Op(yup), Op(zup), Op(xdn), Op(ydn), Op(zdn), Op(ddxup), Op(ddyup), Op(ddzup),
                Op(ddxdn), Op(ddydn), Op(ddzdn)}) {
    op(f, out);
    os.write(reinterpret_cast<const char*>(out.data()), bytes);
  }
  if (!os.flush()) {
    std::cerr << argv[8] << ": cannot write\n";
    return 1;
  }
  return 0;
}
