# SPDX-License-Identifier: Apache-2.0
"""Read and write quvcuda's n-dimensional array files as numpy arrays.

The file is a sequence of records with no header, each written by ``fwrite_ndarray``:

* ``ndim``: a little-endian signed 32-bit integer;
* if ``ndim > 0``: ``ndim`` extents, little-endian signed 32-bit integers;
* if ``ndim > 0`` and every extent is positive: the product of the extents elements,
  little-endian, of the element type the writer used (``float`` -> ``float32``). The file
  does not record the element type: the reader names it (``dtype=``).

Element order: the C++ writer stores its flat buffer as it lies in memory, and the
library's own writers index it with the last extent varying fastest (a ``rows x cols``
image is written with extents ``(rows, cols)`` and element ``(y, x)`` at ``y * cols + x``).
That is numpy's C order: a record with extents ``(e0, ..., e_last)`` becomes an array of
shape ``(e0, ..., e_last)`` whose last index varies fastest, and :func:`save` writes any
array in that order, whatever its memory layout. A buffer a C++ program keeps
column-major (first index fastest) reads back transposed: reverse its extents, or take
``array.T``.

A record with a zero or negative extent ends after its extents (whatever the other
extents are), and a record with ``ndim == 0`` is the 4-byte count alone: it carries no
element.

numpy has no array for the last two cases, so :func:`load` gives them as empty arrays (a
negative extent becomes 0; a zero-dimensional record becomes an empty one-dimensional
array, and so does a record whose other extents numpy cannot multiply, such as
``(0, 2**31 - 1, 2**31 - 1)``), while :func:`iter_records` also gives each record's
extents as written, and :func:`save` accepts such a :class:`Record` to write them back
unchanged. numpy arrays have at most 64 dimensions: a record of more comes as a
one-dimensional array of its elements, its extents (in :class:`Record`) as a read-only
``int32`` array instead of a tuple. A record of more than ``MAX_COUNT`` elements, which
``fread_ndarray`` refuses, raises :class:`FormatError`, as does a malformed file.

Elements are read straight into the array that is returned, and written straight from the
array that is given (arrays that need converting go through a small buffer), so neither
direction holds a second copy of the data. ``mmap=True`` gives read-only ``numpy.memmap``
views of the file instead of reading it.

A malformed file (a record that ends early, a negative dimension count) raises
:class:`FormatError`, which names the byte offset of the record and what is missing, and,
when the file reads cleanly with another element size, which dtypes those are. The reader
never reads past the record it decodes, and never allocates more memory than the file
holds: sizes announced by a header are checked against the bytes that are left before
anything is allocated (streams whose size is unknown are read into a block that grows as
data arrives).
"""

from __future__ import annotations

import io
import os
import stat
import struct
from typing import BinaryIO, Iterator, List, NamedTuple, Optional, Tuple, Union

import numpy as np

try:
    from importlib.metadata import PackageNotFoundError, version as _metadata_version

    __version__ = _metadata_version("quvcuda-ndarray")
except PackageNotFoundError:  # imported from a source tree that is not installed
    __version__ = "0+unknown"

__all__ = ["FormatError", "Record", "iter_records", "load", "save", "__version__"]

PathOrFile = Union[str, "os.PathLike[str]", BinaryIO]

# The largest record fread_ndarray reads back: its element count must fit a 32-bit length.
MAX_COUNT = 2**31 - 1
_CHUNK = 1 << 20
# Elements converted per step when save has to convert or gather an array.
_CONVERT_STEP = 1 << 16
# A record up to this size is joined into one write.
_SMALL = 1 << 16
_MMAP_MODES = {True: "r", "r": "r", "c": "c", "r+": "r+"}
_DTYPES_OF_SIZE = {
    1: "uint8, int8",
    2: "float16, int16, uint16",
    4: "float32, int32, uint32",
    8: "float64, int64, uint64, complex64",
    16: "complex128",
}


class FormatError(ValueError):
    """A malformed array file; ``offset`` is the byte offset of the offending record."""

    def __init__(self, offset: int, message: str, hint: str = ""):
        super().__init__(f"{message} (record at byte offset {offset}){hint}")
        self.offset, self.message = offset, message


class Record(NamedTuple):
    """One record: the extents as written, the elements as an array, where it starts."""

    extents: Tuple[int, ...]  # a read-only int32 array for a record of more than 64 dimensions
    array: np.ndarray
    offset: int = 0


# numpy arrays have at most this many dimensions.
_NUMPY_MAX_DIMS = 64


def _count(extents) -> int:
    """The element count of a record, as fread_ndarray counts it: 0 when any extent is 0 or
    less (whatever the others), else their product; a count above MAX_COUNT may be given as
    MAX_COUNT + 1. extents: a tuple, or an int32 array for records of many dimensions."""
    if isinstance(extents, np.ndarray):
        # In steps, so that no temporary array is more than a small part of the extents.
        step = 1 << 14
        parts = [extents[k : k + step] for k in range(0, extents.size, step)]
        if any(part.min() <= 0 for part in parts):
            return 0
        bits, big = 0.0, []
        for part in parts:
            bits += float(np.log2(part.astype(np.float64)).sum())
            if bits > 40:  # far above MAX_COUNT: no product needed
                return MAX_COUNT + 1
            big += part[part > 1].tolist()  # at most 40 of them
        extents = big
    count = 1
    for e in extents:
        if e <= 0:
            return 0
        count *= e
    return count


def _remaining(f: BinaryIO):
    """Bytes left in f, or None when f cannot tell."""
    try:
        if not f.seekable():
            return None
        here = f.tell()
        end = f.seek(0, io.SEEK_END)
        f.seek(here)
        return end - here
    except (OSError, AttributeError, ValueError):
        return None


def _fill(f: BinaryIO, buf: memoryview) -> int:
    """Reads from f into buf until buf is full or f ends; the number of bytes read."""
    readinto = getattr(f, "readinto", None)
    have, n = 0, len(buf)
    while have < n:
        if readinto is not None:
            got = readinto(buf[have:])
        else:
            part = f.read(min(_CHUNK, n - have))
            got = len(part) if part else 0
            buf[have : have + got] = part
        if not got:
            break
        have += got
    return have


def _read_upto(f: BinaryIO, n: int, known: bool) -> np.ndarray:
    """Up to n bytes of f as a uint8 array, fewer only at its end. When known (the file
    holds at least n bytes, checked by the caller) the array is allocated once; otherwise it
    starts at 1 MiB and doubles as data arrives, so that memory grows with what arrives
    rather than with what a header announces."""
    cap = n if known else min(n, _CHUNK)
    buf = np.empty(cap, np.uint8)
    have = 0
    while True:
        with memoryview(buf) as view:
            have += _fill(f, view[have:cap])
        if have < cap or cap == n:
            break
        cap = min(2 * cap, n)
        buf.resize(cap, refcheck=False)  # no view of buf is alive here
    return buf if have == cap else buf[:have]


def _read_exact(f: BinaryIO, n: int, left, offset: int, what: str) -> np.ndarray:
    """Exactly n bytes of f as a uint8 array, or FormatError; left is what the file still
    holds, if known."""
    if left is not None and n > left:
        raise FormatError(offset, f"truncated record: {what} need {n} bytes, the file has {left} left")
    data = _read_upto(f, n, left is not None)
    if len(data) != n:
        raise FormatError(offset, f"truncated record: {what} need {n} bytes, the file has {len(data)} left")
    return data


class _Room:
    """The bytes a file holds past a position. Its end is asked of the file once, and again
    only when a read would pass it (the file may have grown); None when the file cannot
    tell."""

    def __init__(self, f: BinaryIO, end: Optional[int] = None):
        self.f = f
        self.end = self._ask() if end is None else end

    def _ask(self):
        left = _remaining(self.f)
        return None if left is None else self.f.tell() + left

    def left(self, pos: int, need: int):
        if self.end is not None and pos + need > self.end:
            self.end = self._ask()
        return None if self.end is None else self.end - pos


def _header(f: BinaryIO, room: _Room, offset: int):
    """The next record's (ndim, extents), or None at the end of f; FormatError for a header
    that is cut or negative."""
    head = bytearray(4)
    got = _fill(f, memoryview(head))
    if not got:
        return None
    if got < 4:
        raise FormatError(offset, f"truncated record: the dimension count needs 4 bytes, the file has {got} left")
    ndim = int.from_bytes(head, "little", signed=True)
    if ndim < 0:
        raise FormatError(offset, f"negative dimension count {ndim}")
    if ndim == 0:
        return 0, ()
    n, what = 4 * ndim, f"{ndim} extents"
    left = room.left(offset + 4, n)
    if left is not None and n <= min(left, 4096):  # the common case, without the guards below
        raw = f.read(n)
        if len(raw) != n:
            raise FormatError(offset, f"truncated record: {what} need {n} bytes, the file has {len(raw)} left")
    else:
        raw = _read_exact(f, n, left, offset, what)
    if ndim > _NUMPY_MAX_DIMS:
        # Kept as the bytes read (no tuple of Python ints, which would take several times
        # the file's bytes for a record of millions of extents).
        extents = np.frombuffer(raw, "<i4")
        extents.flags.writeable = False
        return ndim, extents
    return ndim, struct.unpack(f"<{ndim}i", raw)


def _records(f: BinaryIO, dtype: np.dtype, mmap_mode: Optional[str]) -> Iterator[Record]:
    le = dtype.newbyteorder("<")
    try:
        offset = f.tell()
    except (OSError, AttributeError, ValueError):
        offset = 0
    room = _Room(f)
    if mmap_mode is not None and room.end is None:
        raise TypeError("mmap needs a seekable file")
    while True:
        got = _header(f, room, offset)
        if got is None:
            return
        ndim, extents = got
        if ndim == 0:
            yield Record((), np.empty((0,), dtype), offset)
            offset += 4
            continue
        count = _count(extents)
        if count > MAX_COUNT:
            raise FormatError(offset, f"record too large: more than {MAX_COUNT} elements, the most fread_ndarray reads")
        nbytes = count * dtype.itemsize
        # numpy cannot shape a record of more than 64 dimensions: its elements come as one
        # dimension.
        shape = (count,) if ndim > _NUMPY_MAX_DIMS else tuple(max(e, 0) for e in extents)
        start = offset + 4 + 4 * ndim
        what = f"{count} elements of {dtype.itemsize} bytes"
        if count == 0:
            array = _empty(shape, dtype)
        elif mmap_mode is not None:
            left = room.left(start, nbytes)
            if nbytes > left:
                raise FormatError(offset, f"truncated record: {what} need {nbytes} bytes, the file has {left} left")
            array = np.memmap(f, dtype=le, mode=mmap_mode, offset=start, shape=shape)
            f.seek(start + nbytes)  # numpy.memmap moves the file position
        else:
            array = _read_exact(f, nbytes, room.left(start, nbytes), offset, what).view(le).reshape(shape)
            if le != dtype:
                array = array.astype(dtype)
        yield Record(extents, array, offset)
        offset = start + nbytes


def _empty(shape: Tuple[int, ...], dtype: np.dtype) -> np.ndarray:
    """The array of a record without elements: of its shape, or empty one-dimensional when
    numpy cannot hold that shape (the other extents' product passes numpy's limit)."""
    try:
        return np.empty(shape, dtype)
    except ValueError:
        return np.empty((0,), dtype)


def _fits(f: BinaryIO, start: int, itemsize: int) -> int:
    """The number of records f holds from start on when its elements are itemsize bytes
    long, or 0 when the records do not end exactly at the end of the file. Reads headers
    only; leaves f where it found it."""
    here = f.tell()
    try:
        end = f.seek(0, io.SEEK_END)
        pos = f.seek(start)
        room = _Room(f, end)
        records = 0
        while pos < end:
            try:
                got = _header(f, room, pos)
            except FormatError:
                return 0
            ndim, extents = got
            count = _count(extents)
            if count > MAX_COUNT:
                return 0
            pos += 4 + 4 * ndim + count * itemsize
            if pos > end:
                return 0
            f.seek(pos)
            records += 1
        return records
    finally:
        f.seek(here)


def _with_dtype_hint(err: FormatError, f: BinaryIO, start: int, dtype: np.dtype) -> FormatError:
    """err, or err extended by the element sizes with which the whole file reads cleanly."""
    try:
        if not f.seekable():
            return err
        fits = [(size, _fits(f, start, size)) for size in _DTYPES_OF_SIZE if size != dtype.itemsize]
    except (OSError, AttributeError, ValueError):
        return err
    ways = " or ".join(f"with {size}-byte elements ({_DTYPES_OF_SIZE[size]}) as {n} record{'s' if n > 1 else ''}"
                       for size, n in fits if n > 0)
    if not ways:
        return err
    return FormatError(err.offset, err.message,
                       f". Read as {dtype} ({dtype.itemsize}-byte elements); the file reads cleanly {ways}: "
                       "pass dtype= with the element type it was written with")


def _iter(f: BinaryIO, dtype: np.dtype, mmap_mode: Optional[str]) -> Iterator[Record]:
    try:
        start = f.tell()
    except (OSError, AttributeError, ValueError):
        start = None
    try:
        yield from _records(f, dtype, mmap_mode)
    except FormatError as err:
        if start is None:
            raise
        raise _with_dtype_hint(err, f, start, dtype) from None


def _dtype(dtype) -> np.dtype:
    dtype = np.dtype(dtype)
    if dtype.hasobject or dtype.itemsize == 0:
        raise TypeError(f"{dtype} cannot be an element type of the file")
    return dtype


def iter_records(source: PathOrFile, dtype=np.float32, mmap=False) -> Iterator[Record]:
    """Yields the records of a file (a path or a binary file object) one at a time.

    Each item is a :class:`Record` ``(extents, array, offset)``; ``array`` has dtype
    ``dtype`` (native byte order) and the record's shape, the last extent varying fastest
    (numpy's C order). A file object is left positioned just after the last record read.

    ``mmap=True`` (or a ``numpy.memmap`` mode: ``"r"``, ``"c"``, ``"r+"``) maps each record
    instead of reading it: ``array`` is then a ``numpy.memmap`` view of the file, of the
    little-endian ``dtype`` the file holds; a record without elements is a plain empty
    array. The source must be a path or a seekable file with a descriptor (opened for
    update for ``"r+"``).
    """
    dtype = _dtype(dtype)
    mmap_mode = None
    if mmap is not False and mmap is not None:
        if mmap not in _MMAP_MODES:
            raise ValueError(f"mmap={mmap!r}: use True, 'r', 'c' or 'r+'")
        mmap_mode = _MMAP_MODES[mmap]
    if isinstance(source, (str, bytes, os.PathLike)):
        with open(source, "r+b" if mmap_mode == "r+" else "rb") as f:
            yield from _iter(f, dtype, mmap_mode)
    else:
        yield from _iter(source, dtype, mmap_mode)


def load(source: PathOrFile, dtype=np.float32, mmap=False) -> List[np.ndarray]:
    """All records of a file as numpy arrays of their shapes, element type ``dtype``, the
    last extent varying fastest. ``mmap=True`` gives ``numpy.memmap`` views instead (see
    :func:`iter_records`)."""
    return [r.array for r in iter_records(source, dtype, mmap)]


def _plan(item, dtype: np.dtype, explicit: bool):
    """The header bytes of one record and the array of its elements (None when it carries
    none), after every check: nothing is written before all items have passed."""
    if isinstance(item, Record):
        extents, array = tuple(int(e) for e in item.extents), np.asarray(item.array)
        if len(extents) == 0 or _count(extents) == 0:
            if array.size != 0:
                raise ValueError(f"extents {extents} carry no element, but {array.size} were given")
        elif array.size != _count(extents):
            raise ValueError(f"extents {extents} need {_count(extents)} elements, {array.size} were given")
    else:
        array = np.asarray(item)
        if array.ndim == 0:
            raise ValueError("a zero-dimensional record carries no element; reshape the value to (1,) to keep it")
        extents = tuple(int(e) for e in array.shape)
    if any(not -(2**31) <= e < 2**31 for e in extents) or len(extents) >= 2**31:
        raise ValueError(f"extents {extents} do not fit 32-bit integers")
    count = _count(extents)
    if count > MAX_COUNT:
        raise ValueError(f"{count} elements: fread_ndarray reads at most {MAX_COUNT}")
    if array.dtype.kind == "c" and dtype.kind != "c":
        raise TypeError(f"cannot store complex elements as {dtype}")
    if count and not explicit and array.dtype != dtype and not np.can_cast(array.dtype, dtype, "safe"):
        raise TypeError(
            f"{array.dtype} elements would be narrowed to {dtype}, the file's default element type: "
            f"pass dtype=np.{dtype.name} to convert them, or dtype=np.{array.dtype.name} to write them "
            f"as they are (and read them back with the same dtype=)")
    header = struct.pack(f"<{len(extents) + 1}i", len(extents), *extents)
    return header, array if count else None


def _write_all(f: BinaryIO, data) -> None:
    view = memoryview(data)
    while len(view):
        n = f.write(view)
        if n is None:
            raise BlockingIOError("the file accepted no byte")
        if n >= len(view):
            return
        if n == 0:
            raise OSError("the file accepted no byte")
        view = view[n:]


def _write_elements(f: BinaryIO, array: np.ndarray, le: np.dtype) -> None:
    """The elements of array in C order as le, written from the array itself when it
    already is that, else converted a step at a time."""
    if array.dtype == le and array.flags.c_contiguous:
        _write_all(f, array.reshape(-1).view(np.uint8))
        return
    steps = np.nditer(array, flags=["external_loop", "buffered", "zerosize_ok", "refs_ok"], op_flags=[["readonly"]],
                      op_dtypes=[le], order="C", casting="unsafe", buffersize=_CONVERT_STEP)
    for step in steps:
        _write_all(f, np.ascontiguousarray(step).view(np.uint8))


def _remove_cut_file(path, made: os.stat_result) -> None:
    """Removes path after a failed write if it still names the regular file that was opened:
    never a device, a pipe, or a symbolic link."""
    try:
        now = os.lstat(path)
        if stat.S_ISREG(now.st_mode) and (now.st_dev, now.st_ino) == (made.st_dev, made.st_ino):
            os.remove(path)
    except OSError:
        pass


def save(target: PathOrFile, arrays, dtype=None) -> None:
    """Writes each item of ``arrays`` as one record, its elements in C order (the last
    extent varying fastest), little-endian, of element type ``dtype``.

    Without ``dtype`` the elements are written as ``float32``, the type ``fread_ndarray``
    reads back, and only arrays whose elements ``float32`` holds exactly (``float32``,
    ``float16``, ``int16``, ``uint8``, ``bool``, ...) are accepted: a ``float64`` or
    ``int32`` array raises ``TypeError`` rather than being rounded. An explicit ``dtype``
    converts every array to it, as ``ndarray.astype`` does.

    An item is a numpy array (its shape becomes the record's extents), or a
    :class:`Record` (``Record(extents, array)``) to write extents numpy cannot hold (zero or
    negative ones, or zero dimensions) with an empty array. A path is created or replaced;
    if writing or closing a regular file fails, the file is removed before the error
    propagates (a file cut at a record boundary would read as a valid one with fewer
    records). A file object is appended to. Nothing is written if any item is refused.

    Each array's elements are written from the array itself when it is C-contiguous and
    already of the file's element type, else converted in steps of a few hundred KiB: no
    copy of the whole data is made.
    """
    explicit = dtype is not None
    dtype = _dtype(np.float32 if dtype is None else dtype)
    le = dtype.newbyteorder("<")
    if isinstance(arrays, (np.ndarray, Record)):
        arrays = [arrays]
    plans = [_plan(item, dtype, explicit) for item in arrays]

    def write(f):
        for header, array in plans:
            if array is None:
                _write_all(f, header)
            elif array.nbytes <= _SMALL:  # one write for a small record
                _write_all(f, header + np.ascontiguousarray(array, le).tobytes())
            else:
                _write_all(f, header)
                _write_elements(f, array, le)

    if isinstance(target, (str, bytes, os.PathLike)):
        made = None
        try:
            with open(target, "wb") as f:
                made = os.fstat(f.fileno())
                write(f)
        except BaseException:
            if made is not None:
                _remove_cut_file(target, made)
            raise
    else:
        write(target)
