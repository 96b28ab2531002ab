"""What the sessions take: shapes checked before data, array-likes viewed without a copy, the
jitter's shapes, and what compare refuses."""
import importlib.util
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import orx_taau

TOO_LARGE = "Tensor too large: element count exceeds 32 bits"


def test_refused_shapes_cost_no_memory_for_their_data():
    # Views of 2^32 and more elements over one element: a copy or decode of any of them needs
    # 8 GiB or more, which the child's data limit of 2 GiB refuses (MemoryError).
    script = textwrap.dedent("""
        import resource
        import numpy as np
        import orx_taau

        resource.setrlimit(resource.RLIMIT_DATA, (2 << 30, 2 << 30))
        one = np.zeros(1, np.float16)

        class Dlpack:
            def __init__(self, array): self.array = array
            def __dlpack__(self, stream=None): return self.array.__dlpack__()
            def __dlpack_device__(self): return self.array.__dlpack_device__()

        class Interface:
            def __init__(self, array): self.array, self.__array_interface__ = array, array.__array_interface__

        def zero_strides(shape):
            return np.lib.stride_tricks.as_strided(one, shape, (0,) * len(shape))

        views = {"broadcast_to": lambda s: np.broadcast_to(one[0], s), "as_strided": zero_strides,
                 "__dlpack__": lambda s: Dlpack(zero_strides(s)), "__array_interface__": lambda s: Interface(zero_strides(s))}
        small = np.zeros((1, 2, 1, 1), np.float16)
        calls = [("unjitter_color", (1, 1, 2**16, 2**16 + 2), small), ("upsample", (1, 1, 2**16, 2**16), small),
                 ("reproject_history", (1, 3, 2**16, 2**15), np.broadcast_to(small, (1, 2, 2**15, 2**14)))]
        for session in (orx_taau.Session(), orx_taau.Session(reference=True)):
            for kind, view in views.items():
                for method, shape, second in calls:
                    try:
                        getattr(session, method)(view(shape), second if method == "reproject_history" else (0, 0))
                        print(session, kind, method, "ran")
                    except orx_taau.OperatorError as e:
                        print(e.status, e.message)
                    except Exception as e:
                        print(session, kind, method, type(e).__name__, e)
        print("max_rss_mib", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[:-1] == [f"{orx_taau.STATUS_INVALID_SHAPE} {TOO_LARGE}"] * (2 * 4 * 3), run.stdout
    assert int(lines[-1].split()[1]) < 1024, lines[-1]


class Dlpack:
    """Only __dlpack__, as NumPy makes it: the capsule path without torch."""

    def __init__(self, array):
        self.array = array

    def __dlpack__(self, stream=None):
        return self.array.__dlpack__()

    def __dlpack_device__(self):
        return self.array.__dlpack_device__()


class Interface:
    def __init__(self, array):
        self.array = array
        self.__array_interface__ = array.__array_interface__


class NotAnArray:
    pass


COLOR = np.random.default_rng(5).uniform(0, 1, (1, 3, 6, 8)).astype(np.float32)
JITTER = np.array([0.25, -0.375], np.float32)
ARRAY_LIKES = {
    "dlpack": Dlpack,
    "array_interface": Interface,
    "memoryview": memoryview,
    "reversed_view": lambda a: a[..., ::-1][..., ::-1],
}


@pytest.mark.parametrize("kind", ["gpu", "cpu"])
@pytest.mark.parametrize("wrap", list(ARRAY_LIKES.values()), ids=list(ARRAY_LIKES))
def test_array_likes_give_what_the_arrays_give(request, kind, wrap):
    session = request.getfixturevalue(kind)
    expected = session.upsample(COLOR, JITTER)
    for color, jitter in ((wrap(COLOR), JITTER), (COLOR, wrap(JITTER)), (wrap(COLOR), [0.25, -0.375])):
        for got, want in zip(session.upsample(color, jitter), expected):
            assert got.dtype == want.dtype and np.array_equal(got, want)


@pytest.mark.skipif(importlib.util.find_spec("torch") is None, reason="python3-torch is not installed")
@pytest.mark.parametrize("kind", ["gpu", "cpu"])
def test_torch_cpu_tensors_are_viewed_through_dlpack(request, kind):
    import torch

    session = request.getfixturevalue(kind)
    expected = session.upsample(COLOR.astype(np.float16), JITTER)
    # A non-contiguous half tensor: the view keeps its strides and the session copies it.
    tensor = torch.from_numpy(COLOR.astype(np.float16)).permute(0, 1, 3, 2).contiguous().permute(0, 1, 3, 2)
    assert not tensor.is_contiguous()
    for got, want in zip(session.upsample(tensor, torch.tensor([0.25, -0.375])), expected):
        assert got.dtype == np.float16 and np.array_equal(got, want)
    with pytest.raises(ValueError) as error:
        session.upsample(tensor.requires_grad_(False).float().requires_grad_(True), JITTER)
    assert str(error.value).startswith("color: cannot view torch.Tensor through __dlpack__: ")


@pytest.mark.parametrize("kind", ["gpu", "cpu"])
def test_what_numpy_cannot_view_is_a_value_error_saying_what_it_got(request, kind):
    session = request.getfixturevalue(kind)
    with pytest.raises(ValueError) as error:
        session.unjitter_color(NotAnArray(), JITTER)
    assert str(error.value) == (
        "color: expected an array NumPy can view without a copy (an ndarray, the buffer protocol, "
        "__array_interface__ or __dlpack__) or a list of numbers, got test_array_inputs.NotAnArray")
    with pytest.raises(ValueError) as error:
        session.unjitter_color(COLOR, "0.25")
    assert str(error.value).endswith("or a list of numbers, got str")
    # NumPy refuses to export a read-only array through DLPack; the message passes its reason on.
    read_only = np.zeros(2, np.float32)
    read_only.flags.writeable = False
    with pytest.raises(ValueError) as error:
        session.unjitter_color(COLOR, Dlpack(read_only))
    assert str(error.value).startswith("jitter: cannot view test_array_inputs.Dlpack through __dlpack__: ")


JITTERS = [
    # jitter, accepted
    (np.array([[[[[0.25, -0.375]]]]]), True),
    (np.array([0.25, -0.375]).reshape(1, 1, 1, 1, 1, 2), True),
    (np.array([0.25, -0.375]).reshape(2, 1, 1, 1, 1), True),
    (np.zeros((1, 1, 1, 1, 3)), False),
    (np.zeros((1, 1, 1, 1, 1)), False),
]


@pytest.mark.parametrize("kind", ["gpu", "cpu"])
def test_a_jitter_is_two_values_in_any_shape(request, kind):
    session = request.getfixturevalue(kind)
    expected = session.unjitter_color(COLOR, JITTER)
    for jitter, accepted in JITTERS:
        if accepted:
            assert np.array_equal(session.unjitter_color(COLOR, jitter), expected), jitter.shape
            assert np.array_equal(session.upsample(COLOR, jitter)[0], session.upsample(COLOR, JITTER)[0])
        else:
            with pytest.raises(ValueError, match=r"^jitter: expected 2 values \(x, y\), got shape "):
                session.unjitter_color(COLOR, jitter)


def test_compare_takes_only_the_operators_element_types():
    for a, b, name, dtype in [(np.array([1e300]), np.array([2e300]), "a", "float64"),
                              (np.float32([1]), np.array([2], np.int64), "b", "int64"),
                              (np.array([True]), np.float16([1]), "a", "bool")]:
        with pytest.raises(ValueError) as error:
            orx_taau.compare(a, b)
        assert str(error.value) == (f"{name}: expected float32 or float16, got {dtype}; compare measures ulps of "
                                    "the operators' element types: convert both to one of them first")
    result = orx_taau.compare(np.float32([1, 2]), Dlpack(np.float32([1, 3])))
    assert result["max_abs"] == 1 and result["max_abs_index"] == 1
