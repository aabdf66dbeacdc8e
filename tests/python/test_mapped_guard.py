"""vesquor._formats.MappedGuard: a file truncated by another process while it is memory-mapped and
read gives zeros past its new end and a flag, not a SIGBUS that kills the scanner."""

import hashlib
import mmap
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest
from vesquor._formats import MappedGuard

PAGE = mmap.PAGESIZE
SIZE = 8 * PAGE
CUT = 2 * PAGE + PAGE // 2  # pages 3 to 7 lie wholly past the cut: a load there faults


def file_bytes(size=SIZE):
    """Never a zero byte, so a zero read back is never the file's."""
    return bytes(range(1, 256)) * (size // 255) + bytes(range(1, 1 + size % 255))


@pytest.fixture
def mapped(tmp_path):
    """(path, read-only mapping) of a file of SIZE bytes."""
    path = tmp_path / "weights.bin"
    path.write_bytes(file_bytes())
    with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapping:
        yield path, mapping


def test_reads_past_the_cut_give_zeros_and_flag_the_guard(mapped):
    path, mapping = mapped
    expected = file_bytes()[:CUT] + bytes(SIZE - CUT)
    with MappedGuard(memoryview(mapping)) as guard:
        assert guard.faulted is False
        os.truncate(path, CUT)
        view = memoryview(mapping)
        # hashlib reads a buffer this large on a thread of its own, the interpreter lock released.
        with ThreadPoolExecutor(1) as pool:
            digest = pool.submit(lambda: hashlib.sha256(view[CUT:]).digest()).result()
        assert digest == hashlib.sha256(bytes(SIZE - CUT)).digest()
        assert bytes(view) == expected
        assert hashlib.sha256(view).digest() == hashlib.sha256(expected).digest()
        assert guard.faulted is True
        view.release()
    assert guard.faulted is True  # kept once released


def test_a_whole_read_of_an_unchanged_file_does_not_fault(mapped):
    path, mapping = mapped
    with MappedGuard(mapping) as guard:
        assert bytes(mapping) == file_bytes()
        os.truncate(path, SIZE - 1)  # inside the last page: the kernel zero-fills, no load faults
        assert mapping[:] == file_bytes()[:-1] + b"\0"
    assert guard.faulted is False


def test_the_guard_keeps_the_buffer_exported_until_released(mapped):
    _, mapping = mapped
    view = memoryview(mapping)
    guard = MappedGuard(view)
    with pytest.raises(BufferError):
        view.release()  # the guard holds an export of the view, which holds the mapping
    guard.release()
    guard.release()  # a second release does nothing
    view.release()
    mapping.close()
    assert mapping.closed


def test_the_guard_lets_go_when_collected(mapped):
    _, mapping = mapped
    guard = MappedGuard(mapping)
    with pytest.raises(BufferError):
        mapping.close()
    del guard
    mapping.close()


def test_exit_lets_an_exception_go_on(mapped):
    _, mapping = mapped
    with pytest.raises(KeyError), MappedGuard(mapping):
        raise KeyError("x")
    mapping.close()  # released on the way out


@pytest.mark.parametrize(
    "args, error",
    [
        ((), TypeError),
        ((42,), TypeError),
        (("text",), TypeError),
        ((memoryview(bytes(8))[::2],), BufferError),  # not contiguous: no one address range
    ],
    ids=["no_buffer", "int", "str", "strided_view"],
)
def test_refuses_what_is_not_one_contiguous_buffer(args, error):
    with pytest.raises(error):
        MappedGuard(*args)


def test_a_full_registry_raises_runtime_error_and_a_release_frees_a_slot():
    data = bytes(64)
    guards = []
    try:
        with pytest.raises(RuntimeError, match="guarded ranges of this process are in use"):
            for _ in range(1000):
                guards.append(MappedGuard(data))
        assert len(guards) == 64
        guards.pop().release()
        guards.append(MappedGuard(data))
    finally:
        for guard in guards:
            guard.release()


# The child maps a file of 4 pages, truncates it to one page and reads it all; it prints
# "read <faulted>" when it lives. Each row sets up the process's SIGBUS handlers its own way.
CHILD = """
    import faulthandler, mmap, os, sys, tempfile
    from vesquor._formats import MappedGuard

    def read_cut_file(guarded):
        path = os.path.join(tempfile.mkdtemp(), "weights.bin")
        with open(path, "wb") as file:
            file.write(b"\\x01" * 4 * mmap.PAGESIZE)
        with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapping:
            guard = MappedGuard(mapping) if guarded else None
            os.truncate(path, mmap.PAGESIZE)
            data = bytes(mapping)
            assert data == b"\\x01" * mmap.PAGESIZE + bytes(3 * mmap.PAGESIZE)
            print("read", guard.faulted, flush=True)
            guard.release()

    {body}
"""

CHILD_CASES = [
    # name                                 body                                                     lives
    ("guarded", "read_cut_file(True)", True),
    ("guarded_with_faulthandler", "faulthandler.enable(); read_cut_file(True)", True),
    # The traceback dumper replaced the handler after a first guard: the next guard puts it back.
    ("faulthandler_after_first_guard",
     "read_cut_file(True); faulthandler.enable(); read_cut_file(True)", True),
    ("unguarded", "read_cut_file(False)", False),
    ("unguarded_with_faulthandler", "faulthandler.enable(); read_cut_file(False)", False),
    # A fault outside every range still dies, and does not circle between the two handlers.
    ("unguarded_after_the_handlers_swapped",
     "read_cut_file(True); faulthandler.enable(); read_cut_file(True); read_cut_file(False)", False),
]


@pytest.mark.parametrize("body, lives", [row[1:] for row in CHILD_CASES], ids=[row[0] for row in CHILD_CASES])
def test_in_a_fresh_process(body, lives):
    code = textwrap.dedent(CHILD).replace("{body}", body)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    guarded_reads = body.count("read_cut_file(True)")
    if lives:
        assert result.returncode == 0, result.stderr
        assert result.stdout.split("\n")[:-1] == ["read True"] * guarded_reads
    else:
        # SIGBUS; a sanitizer's runtime turns the crash into an abort of its own.
        assert result.returncode < 0, (result.returncode, result.stderr)
        assert result.stdout.split("\n")[:-1] == ["read True"] * guarded_reads
        if "faulthandler" in body:
            assert "Fatal Python error: Bus error" in result.stderr
