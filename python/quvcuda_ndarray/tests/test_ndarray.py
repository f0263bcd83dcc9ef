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
        (np.array([3, 65536, 65536, 65536], "<i4"), "elements of 4 bytes need"),  # 1 PiB of elements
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
