/* Prints t, dt and field f (1..8: rho px py pz e bx by bz) of snapshot s of the run in the working
   directory, one value per line in storage order (x fastest). Usage: read_snapshot mx my mz s f */
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char **argv) {
  if (argc != 6) { fprintf(stderr, "usage: %s mx my mz s f\n", argv[0]); return 2; }
  long n = atol(argv[1]) * atol(argv[2]) * atol(argv[3]), s = atol(argv[4]), f = atol(argv[5]);
  float tdt[3], *v = malloc(4 * n);                  /* little-endian float32 on disk and here */
  FILE *tf = fopen("time.dat", "rb"), *sf = fopen("snapshot.dat", "rb");
  if (!v || !tf || !sf) { perror("read_snapshot"); return 1; }
  if (fseek(tf, (s - 1) * 12, SEEK_SET) || fread(tdt, 4, 3, tf) != 3 ||   /* t, dt, and zero bytes */
      tdt[2] != 0 ||                           /* unless the snapshot is being written ("part") */
      fseek(sf, ((s - 1) * 8 + (f - 1)) * 4 * n, SEEK_SET) || fread(v, 4, n, sf) != (size_t)n) {
    fprintf(stderr, "read_snapshot: snapshot %ld is not complete on disk\n", s); return 1; }
  printf("t = %.9g dt = %.9g\n", tdt[0], tdt[1]);
  for (long i = 0; i < n; i++) printf("%.9g\n", v[i]);
  return 0;
}
