"""Read and write quvcuda's n-dimensional array files as numpy arrays.

The file is a sequence of records with no header, each written by ``fwrite_ndarray``:

* ``ndim``: a little-endian signed 32-bit integer;
* if ``ndim > 0``: ``ndim`` extents, little-endian signed 32-bit integers;
* if ``ndim > 0`` and every extent is positive: the product of the extents elements, in
  memory (row-major, C) order, little-endian, of the element type the writer used
  (``float`` -> ``float32``). The file does not record the element type: the reader names it.

A record with a zero or negative extent ends after its extents, and a record with
``ndim == 0`` is the 4-byte count alone: it carries no element.

numpy has no array for the last two cases, so :func:`load` gives them as empty arrays (a
negative extent becomes 0; a zero-dimensional record becomes an empty one-dimensional
array), while :func:`iter_records` also gives each record's extents as written, and
:func:`save` accepts such a :class:`Record` to write them back unchanged.

A malformed file (a record that ends early, a negative dimension count) raises
:class:`FormatError`, which names the byte offset of the record and what is missing. The
reader never reads past the record it decodes, and never allocates more memory than the
file holds: sizes announced by a header are checked against the bytes that are left before
anything is allocated (streams whose size is unknown are read in chunks).
"""

from __future__ import annotations

import io
import os
import stat
from typing import BinaryIO, Iterable, Iterator, List, NamedTuple, Tuple, Union

import numpy as np

__all__ = ["FormatError", "Record", "iter_records", "load", "save"]

PathOrFile = Union[str, "os.PathLike[str]", BinaryIO]

# The largest record fread_ndarray reads back: its element count must fit a 32-bit length.
MAX_COUNT = 2**31 - 1
_CHUNK = 1 << 20


class FormatError(ValueError):
    """A malformed array file; ``offset`` is the byte offset of the offending record."""

    def __init__(self, offset: int, message: str):
        super().__init__(f"{message} (record at byte offset {offset})")
        self.offset = offset


class Record(NamedTuple):
    """One record: the extents as written, the elements as an array, where it starts."""

    extents: Tuple[int, ...]
    array: np.ndarray
    offset: int = 0


def _count(extents: Iterable[int]) -> int:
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


def _read_upto(f: BinaryIO, n: int) -> bytes:
    """Up to n bytes of f, fewer only at its end; read in chunks, so that memory grows with
    what arrives rather than with what a header announces."""
    parts, have = [], 0
    while have < n:
        part = f.read(min(_CHUNK, n - have))
        if not part:
            break
        parts.append(part)
        have += len(part)
    return b"".join(parts)


def _read_exact(f: BinaryIO, n: int, left, offset: int, what: str) -> bytes:
    """Exactly n bytes of f, or FormatError; left is what the file still holds, if known."""
    if left is not None and n > left:
        raise FormatError(offset, f"truncated record: {what} need {n} bytes, the file has {left} left")
    data = _read_upto(f, n)
    if len(data) != n:
        raise FormatError(offset, f"truncated record: {what} need {n} bytes, the file has {len(data)} left")
    return data


def _records(f: BinaryIO, dtype: np.dtype) -> Iterator[Record]:
    le = dtype.newbyteorder("<")
    try:
        offset = f.tell()
    except (OSError, AttributeError, ValueError):
        offset = 0
    while True:
        left = _remaining(f)
        head = _read_upto(f, 4)
        if not head:
            return
        if len(head) < 4:
            raise FormatError(offset, f"truncated record: the dimension count needs 4 bytes, the file has {len(head)} left")
        if left is not None:
            left -= 4
        ndim = int(np.frombuffer(head, "<i4")[0])
        if ndim < 0:
            raise FormatError(offset, f"negative dimension count {ndim}")
        if ndim == 0:
            yield Record((), np.empty((0,), dtype), offset)
            offset += 4
            continue
        raw = _read_exact(f, 4 * ndim, left, offset, f"{ndim} extents")
        if left is not None:
            left -= 4 * ndim
        extents = tuple(int(e) for e in np.frombuffer(raw, "<i4"))
        count = _count(extents)
        nbytes = count * dtype.itemsize
        body = _read_exact(f, nbytes, left, offset, f"{count} elements of {dtype.itemsize} bytes") if count else b""
        shape = tuple(max(e, 0) for e in extents)
        array = np.frombuffer(body, le).astype(dtype, copy=True).reshape(shape)
        yield Record(extents, array, offset)
        offset += 4 + 4 * ndim + nbytes


def iter_records(source: PathOrFile, dtype=np.float32) -> Iterator[Record]:
    """Yields the records of a file (a path or a binary file object) one at a time.

    Each item is a :class:`Record` ``(extents, array, offset)``; ``array`` has dtype
    ``dtype`` (native byte order) and the record's shape. A file object is left positioned
    just after the last record read.
    """
    dtype = np.dtype(dtype)
    if isinstance(source, (str, bytes, os.PathLike)):
        with open(source, "rb") as f:
            yield from _records(f, dtype)
    else:
        yield from _records(source, dtype)


def load(source: PathOrFile, dtype=np.float32) -> List[np.ndarray]:
    """All records of a file as numpy arrays of their shapes, element type ``dtype``."""
    return [r.array for r in iter_records(source, dtype)]


def _encode(item, dtype: np.dtype) -> bytes:
    le = dtype.newbyteorder("<")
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
    if _count(extents) > MAX_COUNT:
        raise ValueError(f"{_count(extents)} elements: fread_ndarray reads at most {MAX_COUNT}")
    if array.dtype.kind == "c" and dtype.kind != "c":
        raise TypeError(f"cannot store complex elements as {dtype}")
    out = [np.array([len(extents)], "<i4").tobytes()]
    if extents:
        out.append(np.array(extents, "<i4").tobytes())
        if _count(extents):
            out.append(np.ascontiguousarray(array, dtype=le).tobytes(order="C"))
    return b"".join(out)


def _remove_cut_file(path, made: os.stat_result) -> None:
    """Removes path after a failed write if it still names the regular file that was opened:
    never a device, a pipe, or a symbolic link."""
    try:
        now = os.lstat(path)
        if stat.S_ISREG(now.st_mode) and (now.st_dev, now.st_ino) == (made.st_dev, made.st_ino):
            os.remove(path)
    except OSError:
        pass


def save(target: PathOrFile, arrays, dtype=np.float32) -> None:
    """Writes each item of ``arrays`` as one record, elements converted to ``dtype``.

    An item is a numpy array (its shape becomes the record's extents), or a
    :class:`Record` (``Record(extents, array)``) to write extents numpy cannot hold (zero or
    negative ones, or zero dimensions) with an empty array. A path is created or replaced;
    if writing or closing a regular file fails, the file is removed before the error
    propagates (a file cut at a record boundary would read as a valid one with fewer
    records). A file object is appended to. Nothing is written if any item is refused.
    """
    dtype = np.dtype(dtype)
    if isinstance(arrays, (np.ndarray, Record)):
        arrays = [arrays]
    blob = b"".join(_encode(item, dtype) for item in arrays)
    if isinstance(target, (str, bytes, os.PathLike)):
        made = None
        try:
            with open(target, "wb") as f:
                made = os.fstat(f.fileno())
                f.write(blob)
        except BaseException:
            if made is not None:
                _remove_cut_file(target, made)
            raise
    else:
        target.write(blob)
