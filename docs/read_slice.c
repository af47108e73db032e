/* Prints t, dt and field f (1 .. nf, in the order of the header) of frame n (from 1) of a slice
   file, one value per line, the first in-plane axis fastest. Usage: read_slice FILE n f */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
int main(int argc, char **argv) {
  if (argc != 4) { fprintf(stderr, "usage: %s FILE n f\n", argv[0]); return 2; }
  long n = atol(argv[2]), f = atol(argv[3]);
  FILE *sf = fopen(argv[1], "rb");
  unsigned char h[40];                               /* little-endian on disk and here */
  if (!sf || fread(h, 1, 40, sf) != 40 || memcmp(h, "MHDSLICE", 8)) {
    fprintf(stderr, "read_slice: %s is not a slice file\n", argv[1]); return 1; }
  int32_t hb, fb, idx, m[3], nf;
  memcpy(&hb, h + 8, 4); memcpy(&fb, h + 12, 4); memcpy(&idx, h + 20, 4);
  memcpy(m, h + 24, 12); memcpy(&nf, h + 36, 4);
  char axis = (char)h[16];                            /* plane normal: 'x', 'y' or 'z' */
  long n1 = axis == 'x' ? m[1] : m[0], n2 = axis == 'z' ? m[1] : m[2], size = n1 * n2;
  float tdt[2], *v = malloc(4 * size);
  if (!v || f < 1 || f > nf || n < 1 ||
      fseek(sf, hb + (n - 1) * (long)fb, SEEK_SET) || fread(tdt, 4, 2, sf) != 2 ||
      fseek(sf, hb + (n - 1) * (long)fb + 16 + (f - 1) * 4 * size, SEEK_SET) ||
      fread(v, 4, size, sf) != (size_t)size) {
    fprintf(stderr, "read_slice: frame %ld, field %ld is not in %s\n", n, f, argv[1]); return 1; }
  char name[9] = {0};
  fseek(sf, 40 + 8 * (f - 1), SEEK_SET);
  if (fread(name, 1, 8, sf) != 8) return 1;
  printf("%c = %d: %s, t = %.9g dt = %.9g, %ld x %ld\n", axis, idx, name, tdt[0], tdt[1], n1, n2);
  for (long i = 0; i < size; i++) printf("%.9g\n", v[i]);
  return 0;
}
