"""The leak checker itself: it must catch a leak of one object or reference
per call and let a cache that fills once pass."""
import pytest

from leakcheck import assert_no_leak


def test_one_object_per_call_is_caught():
    # 200 bytes objects of some 130 bytes: more blocks than the block
    # tolerance, and more traced bytes than the byte tolerance, which is all
    # the checker has under the system allocator of the sanitizer run.
    held = []
    with pytest.raises(AssertionError, match="leaks over 200 calls"):
        assert_no_leak(lambda: held.append(bytes(100)), rounds=200, warmup=5)


def test_reference_kept_per_call_is_caught():
    witness = object()
    held = []
    with pytest.raises(AssertionError, match="reference count"):
        assert_no_leak(lambda w: held.append(w), witness, rounds=50, warmup=5,
                       block_tolerance=10**6, byte_tolerance=10**9)


def test_cache_filled_once_passes():
    cache = {}

    def fill():
        if not cache:
            cache.update((i, object()) for i in range(500))

    assert_no_leak(fill, rounds=200, warmup=0)


def test_reference_kept_once_passes():
    # As the interpreter may keep one under a failing allocation: the first
    # window sees it, the next does not.
    witness = object()
    held = []

    def keep_once(w):
        if not held:
            held.append(w)

    assert_no_leak(keep_once, witness, rounds=50, warmup=0)
    assert held == [witness]
