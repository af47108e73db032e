"""Views of a run in dask chunks (python3-dask), for data larger than memory.

A reduction over the views of to_xarray() reads the file as it goes. The default view of a field is
a numpy view of the memory map: a selection, or a mean of one snapshot's field, needs about that
field's memory, and the pages of the file are the system's cache. With python3-dask the centred view
is a dask array of chunks of one snapshot and a block of whole z planes (about CHUNK_BYTES each),
each chunk computed when it is used from the planes it needs, so that c.rho.mean() or
(0.5 * (c.bx**2 + c.by**2 + c.bz**2)).mean(("x", "y", "z")) holds a few chunks per dask worker at
a time, whatever the size of the run. to_xarray(chunks=...) chunks either view ("auto" for chunks of
about CHUNK_BYTES, or a dict of chunk sizes by dimension, -1 or None for the whole extent);
chunks=False keeps the centred view without dask. Without dask the views are as without chunks.

A reduction holds about three chunks per dask worker (dask.config.set(num_workers=...) sets their
number, the machine's cores by default). Each worker thread has its own glibc heap, which keeps what
it freed for its next use: MALLOC_MMAP_THRESHOLD_=1048576 in the environment returns large blocks at
once. The spectra (spectra.py) transform whole fields: they need about four fields of memory.
"""
import numpy as np

__all__ = ["chunked", "CHUNK_BYTES"]

# Bytes of one dask chunk of a view: one snapshot, a block of whole z planes.
CHUNK_BYTES = 4 << 20


class _Planes:
    """A LazyArray indexed by dask with tuples of slices and integers."""

    def __init__(self, lazy):
        self.lazy, self.shape, self.dtype, self.ndim = lazy, lazy.shape, lazy.dtype, len(lazy.shape)

    def __getitem__(self, key):
        key = key if isinstance(key, tuple) else (key,)
        key = key + (slice(None),) * (self.ndim - len(key))
        return self.lazy._raw(key)


def _dask():
    try:
        import dask.array
    except ImportError:
        return None
    return dask.array


def _chunk_shape(shape, chunks):
    """The dask chunks of an array (time, z, y, x) (or (z, y, x)): one snapshot and whole planes of
    about CHUNK_BYTES for "auto", else chunks, a dict of sizes by dimension name."""
    names = ("time", "z", "y", "x")[-len(shape):]
    auto = {"time": 1, "z": max(1, min(shape[-3], CHUNK_BYTES // (4 * shape[-1] * shape[-2])))}
    given = auto if chunks in ("auto", True, None) else {k.split("_")[0]: v for k, v in dict(chunks).items()}
    out = []
    for d, n in zip(names, shape):
        c = given.get(d, auto.get(d, n))
        out.append(n if c in (None, -1) else max(1, min(n, int(c))))
    return tuple(out)


def chunked(data, shape, chunks, name):
    """data (a numpy view of the memory map, or a labelled.LazyArray) as a dask array of chunks, or
    as it is when chunks is False or dask is missing."""
    da = _dask()
    if chunks is False or da is None:
        return data
    if not isinstance(data, np.ndarray):
        import uuid
        return da.from_array(_Planes(data), chunks=_chunk_shape(shape, chunks), name=f"mhd-{name}-{uuid.uuid4().hex}",
                             asarray=False, fancy=False, meta=np.empty((0,) * len(shape), np.float32))
    return da.from_array(data, chunks=_chunk_shape(shape, chunks), name=False, asarray=False,
                         meta=np.empty((0,) * len(shape), np.float32))
