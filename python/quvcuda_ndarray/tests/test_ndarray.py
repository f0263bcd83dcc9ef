# SPDX-License-Identifier: Apache-2.0
"""The array file format in Python, against itself, the format's byte layout, and the C++
reader and writer (tools/ndarray_roundtrip, found through QUVCUDA_NDARRAY_TOOL or the host
build folder)."""

import errno
import io
import os
import pathlib
import subprocess
import tracemalloc

import numpy as np
import pytest

import quvcuda_ndarray as qn

REPO = pathlib.Path(__file__).resolve().parents[3]


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("QUVCUDA_NDARRAY_TOOL")
    if path:
        assert os.access(path, os.X_OK), f"QUVCUDA_NDARRAY_TOOL={path} is not an executable"
        return path
    default = REPO / "build" / "host" / "tools" / "ndarray_roundtrip"
    if not default.exists():
        pytest.skip("no C++ helper: build the host preset or set QUVCUDA_NDARRAY_TOOL")
    return str(default)


def random_arrays(rng, n, with_empty=True):
    out = []
    for _ in range(n):
        ndim = int(rng.integers(1, 5))
        lo = 0 if with_empty else 1
        shape = tuple(int(e) for e in rng.integers(lo, 6, size=ndim))
        out.append(rng.standard_normal(shape).astype(np.float32))
    return out


def assert_same_arrays(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.shape == w.shape and g.dtype == w.dtype
        assert np.array_equal(g, w)


def test_byte_layout_of_the_documented_example(tmp_path):
    p = tmp_path / "a.bin"
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    qn.save(p, [a])
    raw = p.read_bytes()
    assert len(raw) == 36
    assert raw[:12] == bytes([2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0])
    assert raw[12:] == np.arange(6, dtype="<f4").tobytes()
    # A zero extent ends the record after its extents.
    qn.save(p, [np.zeros((4, 0), np.float32)])
    assert p.read_bytes() == bytes([2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0])


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32, np.uint8])
def test_python_round_trip_of_random_shapes(tmp_path, dtype):
    rng = np.random.default_rng(7)
    arrays = [(a * 10).astype(dtype) for a in random_arrays(rng, 40)]
    p = tmp_path / "r.bin"
    qn.save(p, arrays, dtype=dtype)
    assert_same_arrays(qn.load(p, dtype=dtype), arrays)
    # A file object streams: records come one by one, starting where each one lies.
    with open(p, "rb") as f:
        offsets = [r.offset for r in qn.iter_records(f, dtype=dtype)]
    sizes = [4 + 4 * a.ndim + (a.nbytes if a.size else 0) for a in arrays]
    assert offsets == list(np.cumsum([0] + sizes[:-1]))


def test_records_numpy_cannot_hold_come_back_empty_and_write_back_unchanged(tmp_path):
    p = tmp_path / "odd.bin"
    records = [
        qn.Record((3, -1), np.empty((3, 0), np.float32)),
        qn.Record((), np.empty((0,), np.float32)),
        qn.Record((2, 0, 5), np.empty((2, 0, 5), np.float32)),
    ]
    qn.save(p, records)
    assert p.read_bytes() == np.array([2, 3, -1, 0, 3, 2, 0, 5], "<i4").tobytes()
    back = list(qn.iter_records(p))
    assert [r.extents for r in back] == [(3, -1), (), (2, 0, 5)]
    assert [r.array.shape for r in back] == [(3, 0), (0,), (2, 0, 5)]
    assert [a.size for a in qn.load(p)] == [0, 0, 0]
    p2 = tmp_path / "again.bin"
    qn.save(p2, back)
    assert p2.read_bytes() == p.read_bytes()


def test_save_refuses_what_the_format_cannot_carry(tmp_path):
    p = tmp_path / "x.bin"
    with pytest.raises(ValueError, match="zero-dimensional"):
        qn.save(p, [np.float32(1.5) * np.ones(())])
    with pytest.raises(ValueError, match="need 6 elements"):
        qn.save(p, [qn.Record((2, 3), np.zeros(5, np.float32))])
    with pytest.raises(ValueError, match="carry no element"):
        qn.save(p, [qn.Record((2, -3), np.zeros(1, np.float32))])
    with pytest.raises(TypeError, match="complex"):
        qn.save(p, [np.ones(2, np.complex64)])
    assert not p.exists()


class FailingFile(io.FileIO):
    """A file on a device that fills up: writes stop after `room` bytes, or closing fails."""

    def __init__(self, path, room, fail_close):
        super().__init__(path, "wb")
        self.room, self.fail_close = room, fail_close

    def write(self, b):
        b = bytes(b)
        n = super().write(b[: self.room])
        self.room -= n
        if n < len(b):
            raise OSError(errno.ENOSPC, "No space left on device")
        return n

    def close(self):
        super().close()
        if self.fail_close:
            self.fail_close = False
            raise OSError(errno.ENOSPC, "No space left on device")


@pytest.mark.parametrize("room, fail_close", [(28, False), (30, False), (10**6, True)])
def test_a_failed_save_leaves_no_file_behind(tmp_path, monkeypatch, room, fail_close):
    p = tmp_path / "full.bin"
    p.write_bytes(b"old contents")
    # 28 bytes end the first record: what stays of the file would read as a valid one.
    monkeypatch.setattr(qn, "open", lambda path, mode: FailingFile(path, room, fail_close), raising=False)
    with pytest.raises(OSError, match="No space"):
        qn.save(p, [np.ones((2, 2), np.float32), np.ones(3, np.float32)])
    assert not p.exists()
    # Only a regular file is removed: a pipe (like a device) stays where it is.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        with pytest.raises(OSError, match="No space"):
            qn.save(fifo, [np.ones((2, 2), np.float32), np.ones(3, np.float32)])
    finally:
        os.close(reader)
    assert fifo.is_fifo()


def test_every_truncation_is_refused_with_its_offset(tmp_path):
    arrays = [np.arange(6, dtype=np.float32).reshape(2, 3), np.ones((1, 4), np.float32)]
    buf = io.BytesIO()
    qn.save(buf, arrays)
    full = buf.getvalue()
    boundaries = {0: 0, 36: 1, len(full): 2}
    for cut in range(len(full) + 1):
        data = full[:cut]
        if cut in boundaries:
            assert len(qn.load(io.BytesIO(data))) == boundaries[cut]
            continue
        with pytest.raises(qn.FormatError) as err:
            qn.load(io.BytesIO(data))
        start = 0 if cut < 36 else 36
        assert err.value.offset == start
        assert f"byte offset {start}" in str(err.value) and "truncated" in str(err.value)


class Unseekable(io.RawIOBase):
    """A pipe-like stream: no size, no seek; counts the bytes handed out."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def readable(self):
        return True

    def readinto(self, b):
        n = min(len(b), len(self.data) - self.pos)
        b[:n] = self.data[self.pos : self.pos + n]
        self.pos += n
        return n


@pytest.mark.parametrize("seekable", [True, False])
@pytest.mark.parametrize(
    "header, what",
    [
        (np.array([-2], "<i4"), "negative dimension count -2"),
        (np.array([2**31 - 1], "<i4"), "extents need"),  # 8 GiB of extents announced
        (np.array([3, 65536, 65536, 65536], "<i4"), "record too large"),  # 1 PiB of elements
        (np.array([3, 1024, 1024, 1024], "<i4"), "elements of 4 bytes need"),  # 4 GiB of elements
    ],
)
def test_corrupt_headers_are_refused_without_allocating_what_they_announce(header, what, seekable):
    data = np.array([1, 2], "<i4").tobytes() + np.ones(2, "<f4").tobytes() + header.tobytes() + b"\0" * 64
    stream = io.BytesIO(data) if seekable else Unseekable(data)
    tracemalloc.start()
    try:
        with pytest.raises(qn.FormatError, match=what) as err:
            qn.load(stream)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert err.value.offset == 16
    assert peak < 4 << 20


def test_the_reader_never_reads_past_the_record_it_returns():
    arrays = [np.ones((2, 2), np.float32), np.zeros(3, np.float32)]
    raw = io.BytesIO()
    qn.save(raw, arrays)
    stream = Unseekable(raw.getvalue() + b"tail that is not a record")
    it = qn.iter_records(stream)
    next(it)
    assert stream.pos == 4 + 8 + 16
    next(it)
    assert stream.pos == 28 + 4 + 4 + 12


def test_cpp_records_read_in_python(tmp_path, tool):
    p = tmp_path / "cpp.bin"
    out = subprocess.run([tool, "gen", str(p), "12345", "60"], check=True, capture_output=True, text=True).stdout
    records = list(qn.iter_records(p))
    lines = out.splitlines()
    assert len(records) == len(lines) == 60
    kinds = set()
    for k, (line, rec) in enumerate(zip(lines, records)):
        fields = [int(v) for v in line.split(":")[1].split()]
        extents = tuple(fields[1:])
        assert fields[0] == len(extents) and rec.extents == extents
        count = int(np.prod(extents)) if extents and min(extents) > 0 else 0
        want = (k + np.arange(count, dtype=np.float32) / np.float32(1024)).astype(np.float32)
        assert rec.array.shape == (tuple(max(e, 0) for e in extents) if extents else (0,))
        assert np.array_equal(rec.array.reshape(-1), want)
        kinds.add("zero-dim" if not extents else "negative" if min(extents) < 0 else "empty" if count == 0 else "full")
    assert kinds == {"zero-dim", "negative", "empty", "full"}  # the seed covers every kind


def cpp_copy(tool, src, dst):
    return subprocess.run([tool, "copy", str(src), str(dst)], capture_output=True, text=True)


def test_python_records_read_by_cpp(tmp_path, tool):
    rng = np.random.default_rng(11)
    arrays = random_arrays(rng, 50) + [np.ones((0,), np.float32)]
    src, dst = tmp_path / "py.bin", tmp_path / "cpp.bin"
    qn.save(src, arrays)
    run = cpp_copy(tool, src, dst)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert lines[-1] == "end 0" and len(lines) == len(arrays) + 1
    for line, a in zip(lines, arrays):
        fields = line.split(":")[1].split()
        assert [int(v) for v in fields[: fields.index("sum")]] == [a.ndim, *a.shape]
        assert float(fields[-1]) == pytest.approx(float(a.astype(np.float64).sum()), rel=1e-12, abs=1e-12)
    # What C++ wrote back is byte for byte what Python wrote.
    assert dst.read_bytes() == src.read_bytes()


def test_cpp_reads_back_zero_dimensional_and_negative_extent_records(tmp_path, tool):
    src, dst = tmp_path / "odd.bin", tmp_path / "odd-copy.bin"
    qn.save(src, [qn.Record((), np.empty(0, np.float32)), np.ones(2, np.float32),
                  qn.Record((3, -1), np.empty((3, 0), np.float32))])
    run = cpp_copy(tool, src, dst)
    lines = [line for line in run.stdout.splitlines() if not line.startswith("fread_ndarray:")]
    assert lines[:2] == ["record 0: 0 sum 0", "record 1: 1 2 sum 2"]
    if lines[2] == "end -3":
        pytest.skip("this build's fread_ndarray refuses negative extents")
    assert lines[2:] == ["record 2: 2 3 -1 sum 0", "end 0"] and run.returncode == 0
    assert dst.read_bytes() == src.read_bytes()


def test_cpp_refuses_a_file_python_refuses(tmp_path, tool):
    src = tmp_path / "trunc.bin"
    buf = io.BytesIO()
    qn.save(buf, [np.ones((2, 3), np.float32)])
    src.write_bytes(buf.getvalue()[:-3])
    with pytest.raises(qn.FormatError):
        qn.load(src)
    run = cpp_copy(tool, src, tmp_path / "out.bin")
    assert run.returncode == 1 and run.stdout.splitlines()[-1] == "end -2"


def mixed_records():
    rng = np.random.default_rng(5)
    return random_arrays(rng, 12) + [
        qn.Record((), np.empty(0, np.float32)),
        qn.Record((3, -1), np.empty((3, 0), np.float32)),
        rng.standard_normal((300, 700)).astype(np.float32),  # more than one page, an odd offset
    ]


@pytest.mark.parametrize("mode", [True, "r", "c"])
def test_mmap_views_equal_the_loaded_arrays(tmp_path, mode):
    p = tmp_path / "m.bin"
    qn.save(p, mixed_records())
    loaded = list(qn.iter_records(p))
    mapped = list(qn.iter_records(p, mmap=mode))
    assert [r.extents for r in mapped] == [r.extents for r in loaded]
    assert [r.offset for r in mapped] == [r.offset for r in loaded]
    for m, r in zip(mapped, loaded):
        assert m.array.shape == r.array.shape and np.array_equal(m.array, r.array)
        assert isinstance(m.array, np.memmap) == (r.array.size > 0)
    # A file object is left after the last record read, as without mmap.
    with open(p, "rb") as f:
        it = qn.iter_records(f, mmap=mode)
        first = next(it)
        assert f.tell() == 4 + 4 * len(first.extents) + first.array.nbytes
        assert [r.offset for r in it] == [r.offset for r in loaded[1:]]
    views = qn.load(p, mmap=mode)
    if mode == "c":  # copy on write: the view changes, the file does not
        views[-1][0, 0] = 1234.0
        assert qn.load(p)[-1][0, 0] == loaded[-1].array[0, 0]
    else:
        with pytest.raises(ValueError, match="read-only"):
            views[-1][0, 0] = 1234.0


def test_mmap_r_plus_writes_through_and_mmap_refuses_what_it_cannot_map(tmp_path):
    p = tmp_path / "w.bin"
    qn.save(p, [np.zeros((2, 3), np.float32), np.ones(4, np.float32)])
    views = qn.load(p, mmap="r+")
    views[1][2] = 7.0
    views[1].flush()
    del views
    assert qn.load(p)[1].tolist() == [1.0, 1.0, 7.0, 1.0]
    with pytest.raises(ValueError, match="mmap="):
        qn.load(p, mmap="w+")
    with pytest.raises(TypeError, match="seekable"):
        qn.load(Unseekable(p.read_bytes()), mmap=True)
    # A cut record is refused before it is mapped, and never extends the file.
    p.write_bytes(p.read_bytes()[:-1])
    for mode in ("r", "r+"):
        with pytest.raises(qn.FormatError, match="truncated") as err:
            qn.load(p, mmap=mode)
        assert err.value.offset == 36 and p.stat().st_size == 59


def encoded_as_before(arrays):
    """Records as save wrote them when it joined whole copies: the reference for its bytes."""
    out = b""
    for a in arrays:
        out += np.array([a.ndim, *a.shape], "<i4").tobytes() + np.ascontiguousarray(a, "<f4").tobytes()
    return out


def test_save_streams_the_same_bytes_for_every_layout_and_safe_type(tmp_path):
    rng = np.random.default_rng(3)
    inputs = []
    # Small records are joined into one write, large ones written from the array or
    # converted a step at a time: both kinds of each layout.
    for shape in [(4, 3, 5), (80, 60, 20)]:
        base = rng.standard_normal(shape).astype(np.float32)
        inputs += [
            base,
            np.asfortranarray(base),           # gathered into C order
            base.transpose(2, 0, 1),
            base[::3, 1::2, ::-1],
            np.broadcast_to(base[:1], shape),  # a zero stride
            base.astype(">f4"),                # swapped to little-endian
            base.astype(np.float16),           # widened
            (base * 50).astype(np.int16),
            (base > 0),
        ]
    inputs.append(np.arange(200000, dtype=np.uint8).reshape(400, 500))  # several conversion steps
    p = tmp_path / "s.bin"
    qn.save(p, inputs)
    assert p.read_bytes() == encoded_as_before(inputs)
    buf = io.BytesIO(b"head")
    buf.seek(0, io.SEEK_END)
    qn.save(buf, inputs)
    assert buf.getvalue() == b"head" + encoded_as_before(inputs)
    # An explicit dtype converts as astype does.
    for dtype in (np.float64, np.int32, ">f8"):
        qn.save(p, inputs, dtype=dtype)
        want = b"".join(np.array([a.ndim, *a.shape], "<i4").tobytes()
                        + np.ascontiguousarray(a).astype(np.dtype(dtype).newbyteorder("<")).tobytes() for a in inputs)
        assert p.read_bytes() == want


@pytest.mark.parametrize("array", [
    np.ones((1024, 2048), np.float32),                     # written from the array itself
    np.asfortranarray(np.ones((1024, 2048), np.float32)),  # gathered
    np.ones((1024, 2048), np.float16),                     # converted
])
def test_save_holds_no_second_copy(tmp_path, array):
    tracemalloc.start()
    try:
        qn.save(tmp_path / "big.bin", [array])
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < array.size * 4 // 8, f"save of {array.size * 4} bytes allocated {peak}"
    assert (tmp_path / "big.bin").stat().st_size == 12 + array.size * 4


def test_load_reads_each_record_into_its_array_alone(tmp_path):
    p = tmp_path / "big.bin"
    qn.save(p, [np.ones((1024, 2048), np.float32)])
    tracemalloc.start()
    try:
        arrays = qn.load(p)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert arrays[0].shape == (1024, 2048) and arrays[0].dtype == np.float32
    assert peak < 1.1 * arrays[0].nbytes, f"load of {arrays[0].nbytes} bytes allocated {peak}"


def test_a_stream_of_unknown_size_reads_records_larger_than_its_first_block():
    rng = np.random.default_rng(9)
    arrays = [rng.standard_normal((3, 700, 500)).astype(np.float32), np.arange(5, dtype=np.float32)]
    buf = io.BytesIO()
    qn.save(buf, arrays)
    assert_same_arrays(qn.load(Unseekable(buf.getvalue())), arrays)
    with pytest.raises(qn.FormatError, match="has 4199999 left"):
        qn.load(Unseekable(buf.getvalue()[: 16 + 4199999]))


def test_load_into_a_non_native_byte_order():
    a = np.linspace(-3, 3, 24, dtype=np.float32).reshape(2, 3, 4)
    buf = io.BytesIO()
    qn.save(buf, [a])
    got = qn.load(io.BytesIO(buf.getvalue()), dtype=">f4")[0]
    assert got.dtype == np.dtype(">f4") and np.array_equal(got, a)


@pytest.mark.parametrize("value", [
    np.array([0.1, 16777217.0]),           # float64: both values would change
    np.array([16777217], np.int32),
    np.array([2**40], np.int64),
    np.array([4000000001], np.uint32),
    [[0.5, 1.5]],                          # a list becomes float64
])
def test_save_refuses_to_narrow_without_an_explicit_dtype(tmp_path, value):
    p = tmp_path / "n.bin"
    with pytest.raises(TypeError, match=r"narrowed to float32.*dtype=np\.float32.*dtype=np\.") as err:
        qn.save(p, [np.ones(2, np.float32), value])
    assert not p.exists(), "nothing is written when an item is refused"
    kept = np.asarray(value)
    assert f"dtype=np.{kept.dtype.name} to write them" in str(err.value)
    qn.save(p, [value], dtype=kept.dtype)
    assert_same_arrays(qn.load(p, dtype=kept.dtype), [kept])
    qn.save(p, [value], dtype=np.float32)  # asked for: converted
    assert_same_arrays(qn.load(p), [kept.astype(np.float32)])
    # Nothing is narrowed in a record without elements.
    qn.save(p, [np.zeros((4, 0)), qn.Record((2, -1), np.empty((2, 0)))])
    assert [r.extents for r in qn.iter_records(p)] == [(4, 0), (2, -1)]


@pytest.mark.parametrize("written, read, hint", [
    (np.float64, np.float32, "8-byte elements (float64"),
    (np.float32, np.float64, "4-byte elements (float32"),
    (np.int16, np.float32, "2-byte elements (float16, int16"),
    (np.uint8, np.float64, "1-byte elements (uint8"),
])
def test_a_wrong_dtype_is_named_in_the_error(tmp_path, written, read, hint):
    p = tmp_path / "t.bin"
    arrays = [np.arange(12, dtype=written).reshape(3, 4), np.arange(1000, dtype=written)]
    qn.save(p, arrays, dtype=written)
    for source in (p, io.BytesIO(p.read_bytes())):
        with pytest.raises(qn.FormatError) as err:
            qn.load(source, dtype=read)
        text = str(err.value)
        assert f"{hint}" in text and "as 2 records" in text and "dtype=" in text, text
        assert f"Read as {np.dtype(read)}" in text
    assert_same_arrays(qn.load(p, dtype=written), arrays)


def test_a_corrupt_file_gets_no_dtype_hint():
    data = np.array([1, 2], "<i4").tobytes() + np.ones(2, "<f4").tobytes() + np.array([-2], "<i4").tobytes()
    with pytest.raises(qn.FormatError) as err:
        qn.load(io.BytesIO(data + b"\0" * 5))
    assert str(err.value) == "negative dimension count -2 (record at byte offset 16)"


def test_the_version_is_the_installed_distribution_s():
    from importlib.metadata import version

    assert qn.__version__ == version("quvcuda-ndarray")
    pyproject = REPO / "python" / "quvcuda_ndarray" / "pyproject.toml"
    if pyproject.exists():  # tested from the source tree: the installed package is this one
        assert f'\nversion = "{qn.__version__}"\n' in pyproject.read_text()


def raw_record(extents, elements=0):
    return np.array([len(extents), *extents], "<i4").tobytes() + np.arange(elements, dtype="<f4").tobytes()


BIG = 2**31 - 1
# Records the C++ writer can write, numpy or not: (name, bytes, what Python gives: the shape
# of the array, or None for FormatError, and the C++ reader's line, or None for a refusal).
SHAPES_NUMPY_CANNOT_HOLD = [
    ("65 extents of 1", raw_record([1] * 65, 1), (1,), "65 " + "1 " * 65 + "sum 0"),
    ("65 extents of 1 and one of 3", raw_record([1] * 64 + [3], 3), (3,), "65 " + "1 " * 64 + "3 sum 3"),
    ("100 extents with a zero", raw_record([2] * 50 + [0] + [2] * 49), (0,), "100 " + "2 " * 50 + "0 " + "2 " * 49 + "sum 0"),
    ("a zero beside overflowing extents", raw_record([0, BIG, BIG]), (0,), f"3 0 {BIG} {BIG} sum 0"),
    ("a negative extent beside overflowing extents", raw_record([BIG, -1, BIG]), (0,), f"3 {BIG} -1 {BIG} sum 0"),
    ("overflowing extents, a zero last", raw_record([BIG, BIG, BIG, 0]), (0,), f"4 {BIG} {BIG} {BIG} 0 sum 0"),
    ("a zero among 65 overflowing extents", raw_record([BIG] * 64 + [0]), (0,), "65 " + f"{BIG} " * 64 + "0 sum 0"),
    ("more elements than fread_ndarray reads", raw_record([65536, 32768]), None, None),
    ("70 extents of 2", raw_record([2] * 70), None, None),
]


@pytest.mark.parametrize("name, data, shape, cpp", SHAPES_NUMPY_CANNOT_HOLD, ids=[c[0] for c in SHAPES_NUMPY_CANNOT_HOLD])
def test_records_of_shapes_numpy_cannot_hold_read_as_cpp_reads_them(tmp_path, tool, name, data, shape, cpp):
    p = tmp_path / "odd.bin"
    p.write_bytes(data)
    run = cpp_copy(tool, p, tmp_path / "copy.bin")
    lines = [line for line in run.stdout.splitlines() if not line.startswith("fread_ndarray:")]
    if cpp is None:
        assert lines[-1] == "end -4", run.stdout
        with pytest.raises(qn.FormatError, match="record too large"):
            qn.load(p)
        return
    assert lines == ["record 0: " + cpp, "end 0"], run.stdout
    (rec,) = qn.iter_records(p)
    assert rec.array.shape == shape and rec.array.dtype == np.float32
    assert np.array_equal(rec.array, np.arange(int(np.prod(shape)), dtype=np.float32))
    ndim = int(cpp.split()[0])
    assert len(rec.extents) == ndim and [int(e) for e in rec.extents] == [int(v) for v in cpp.split()[1 : ndim + 1]]
    # What Python writes back is what C++ wrote back.
    out = tmp_path / "py.bin"
    qn.save(out, [rec])
    assert out.read_bytes() == (tmp_path / "copy.bin").read_bytes() == data


@pytest.mark.parametrize("last", [0, 1, 2])
def test_a_record_of_ten_million_extents_takes_no_more_memory_than_the_file(tmp_path, last):
    # 10^7 extents: all 1 then `last` (an empty record for 0, one and two elements else).
    p = tmp_path / "wide.bin"
    n = 10**7
    extents = np.ones(n, "<i4")
    extents[-1] = last
    with open(p, "wb") as f:
        f.write(np.array([n], "<i4").tobytes())
        f.write(extents.tobytes())
        f.write(np.arange(last, dtype="<f4").tobytes())
    del extents
    size = p.stat().st_size
    tracemalloc.start()
    try:
        (rec,) = qn.iter_records(p)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert rec.array.shape == (last,) and len(rec.extents) == n
    assert peak <= size + (1 << 20), f"peak {peak} bytes for a file of {size}"
