#!/usr/bin/env bash
# Wall-clock seconds per time step of the example state on an N^3 mesh: threaded mhd on T threads
# against mhd-mpi on P processes of one thread (and 2 processes of 7 threads), alternating the
# runs so that the load of a shared machine falls on all of them alike; the best of `rounds`. A
# run's time includes its start-up (the initial state and its snapshot, about one step's worth),
# the same for both kinds.
# Usage: bench/mpi_scaling.sh BUILD_DIR N "1 2 4 7 14" [rounds] [tsnap]
set -euo pipefail
build=$1; n=$2; counts=$3; rounds=${4:-2}; tsnap=${5:-0.006}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
input() {  # tsnap
  sed "s/mx = 32, my = 32, mz = 32/mx = $n, my = $n, mz = $n, mpi_mx = 0, mpi_my = 0, mpi_mz = 0/; s/tsnap = 0.05, nsnap = 4/tsnap = $1, nsnap = 1/" \
    "$here/example/input.txt" > "$work/input.txt"
}
run() {  # kind procs threads -> "seconds steps"
  rm -f "$work"/{snapshot.dat,time.dat,grid.nml}
  local t0 t1 out
  t0=$(date +%s.%N)
  if [ "$1" = thr ]; then out=$(cd "$work" && OMP_NUM_THREADS=$3 OMP_PROC_BIND=false "$build/mhd")
  else out=$(cd "$work" && OMP_NUM_THREADS=$3 mpirun -q --oversubscribe --bind-to none -np $2 "$build/mhd-mpi"); fi
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc) $(echo "$out" | awk '/^ *[0-9]+ +[0-9.]+ +[0-9.]+ /{it=$1} END{print it}')"
}
configs=()
for c in $counts; do configs+=("thr 1 $c" "mpi $c 1"); done
configs+=("mpi 2 7")
declare -A best
for r in $(seq "$rounds"); do
  for cfg in "${configs[@]}"; do
    input "$tsnap"; read -r tl sl <<< "$(run $cfg)"
    per=$(echo "$tl / $sl" | bc -l)
    key="$cfg"
    if [ -z "${best[$key]:-}" ] || (( $(echo "$per < ${best[$key]}" | bc -l) )); then best[$key]=$per; fi
  done
done
printf "mesh %d^3, seconds per step (best of %d), load %s\n" "$n" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
for c in $counts; do
  t=${best["thr 1 $c"]}; m=${best["mpi $c 1"]}
  printf "  %2d cores: threads %.4f  processes %.4f  processes/threads %.2f\n" "$c" "$t" "$m" "$(echo "$m / $t" | bc -l)"
done
printf "  2 processes x 7 threads %.4f\n" "${best["mpi 2 7"]}"
