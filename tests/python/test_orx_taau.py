"""The orx_taau module: GPU against the CPU twin, errors, and a session over a frame sequence."""
import threading
import time

import numpy as np
import pytest

import orx_taau
import reference_tolerance

# The GPU tests' tolerances: float32 within 2 ulp, float16 within 1 ulp of the reference.
FLOAT32_ULPS = 2
FLOAT16_ULPS = 1
# D3D guarantees exp only to a relative 2^-21; the reference uses the exact one.
EXP_ERROR = 2.0**-21


def random(shape, lo=0.0, hi=1.0, seed=0):
    return np.random.default_rng(seed).uniform(lo, hi, shape).astype(np.float32)


CASES = {
    "unjitter_color": lambda: (random((1, 3, 6, 9), seed=1), np.array([-0.3, 0.7])),
    "upsample": lambda: (random((1, 3, 5, 7), seed=2), np.array([[0.25, -0.4]])),
    "reproject_history": lambda: (random((1, 3, 12, 16), seed=3), random((1, 2, 6, 8), -2.5, 2.5, seed=4)),
}


def tolerance(method, output, inputs, cpu_value):
    """Per element, how far the GPU may be from the CPU twin in absolute terms; None where the
    ulp tolerances apply as they are (the same allowances as the tool's GPU tests)."""
    f16 = cpu_value.dtype == np.float16
    if method == "reproject_history" and output == 0:
        return reference_tolerance.reproject(inputs[0], inputs[1], f16)[np.newaxis]
    if method != "upsample" or f16:
        return None
    largest = np.abs(inputs[0]).max()
    ulp = np.spacing(np.abs(cpu_value.astype(np.float32)))
    exp_part = 2 * EXP_ERROR * largest if output == 0 else EXP_ERROR * np.abs(cpu_value)
    return FLOAT32_ULPS * ulp + exp_part


def assert_matches_twin(method, inputs, gpu_outputs, cpu_outputs):
    for k, (g, c) in enumerate(zip(gpu_outputs, cpu_outputs)):
        assert g.shape == c.shape and g.dtype == c.dtype, (method, k)
        bound = tolerance(method, k, inputs, c)
        if bound is None:
            limit = FLOAT16_ULPS if c.dtype == np.float16 else FLOAT32_ULPS
            assert orx_taau.compare(g, c)["max_ulps"] <= limit, (method, k, orx_taau.compare(g, c))
        else:
            diff = np.abs(g.astype(np.float32) - c.astype(np.float32))
            bad = np.argwhere(diff > bound)
            assert bad.size == 0, (method, k, bad[:5], g[tuple(bad[0])], c[tuple(bad[0])])


def as_tuple(result):
    return result if isinstance(result, tuple) else (result,)


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
@pytest.mark.parametrize("method", list(CASES))
def test_gpu_matches_the_cpu_twin(gpu, cpu, method, dtype):
    color, second = CASES[method]()
    color = color.astype(dtype)
    gpu_outputs = as_tuple(getattr(gpu, method)(color, second))
    cpu_outputs = as_tuple(getattr(cpu, method)(color, second))
    assert all(o.dtype == dtype for o in gpu_outputs)
    assert_matches_twin(method, (color, second.astype(dtype)), gpu_outputs, cpu_outputs)


def test_output_shapes_follow_the_operator_table(gpu):
    color = random((2, 4, 5, 7))
    assert gpu.unjitter_color(color, (0, 0)).shape == (2, 4, 5, 7)
    up, weight = gpu.upsample(color, (0, 0))
    assert up.shape == (2, 4, 10, 14) and weight.shape == (2, 1, 10, 14)
    rc, mask = gpu.reproject_history(random((2, 3, 8, 12)), np.zeros((1, 2, 4, 6), np.float32))
    assert rc.shape == (2, 3, 8, 12) and mask.shape == (2, 1, 8, 12)
    # Only image 0 and planes 0 to 2 are written; the rest comes back as 0, not the host's sentinel.
    assert np.all(up[1] == 0) and np.all(up[0, 3] == 0) and np.all(np.isfinite(up))
    assert set(np.unique(mask[0])) <= {0.0, 1.0}


def test_non_contiguous_arrays_are_copied(gpu):
    color = random((1, 3, 6, 9), seed=5)
    fortran = np.asfortranarray(color)
    strided = np.repeat(color, 2, axis=3)[..., ::2]
    expected = gpu.unjitter_color(color, (0.3, -0.2))
    for view in (fortran, strided, color.astype(">f4")):
        np.testing.assert_array_equal(gpu.unjitter_color(view, np.array([0.3, 0.0, -0.2])[::2]), expected)


OPERATOR_ERRORS = [
    # history, velocity, status, message
    ((1, 4, 8, 8), (1, 2, 4, 4), orx_taau.STATUS_INVALID_SHAPE, "Bad input channel number"),
    ((1, 3, 8, 8), (1, 2, 4, 3), orx_taau.STATUS_INVALID_SHAPE, "Input history size must be 2x velocity size"),
]


@pytest.mark.parametrize("kind", ["gpu", "cpu"])
@pytest.mark.parametrize("history_shape, velocity_shape, status, message", OPERATOR_ERRORS,
                         ids=[case[3] for case in OPERATOR_ERRORS])
def test_operator_errors_carry_operator_status_and_message(request, kind, history_shape, velocity_shape, status,
                                                           message):
    session = request.getfixturevalue(kind)
    with pytest.raises(orx_taau.OperatorError) as error:
        session.reproject_history(np.zeros(history_shape, np.float32), np.zeros(velocity_shape, np.float32))
    assert error.value.operator == "ORXTAAUReprojectHistory"
    assert error.value.status == status
    assert error.value.message == message
    assert isinstance(error.value, RuntimeError)
    assert str(error.value) == f"ORXTAAUReprojectHistory create failed with status {status}: {message}"
    # Nothing is left half-built: the next good call runs.
    rc, mask = session.reproject_history(np.ones((1, 3, 8, 8), np.float32), np.zeros((1, 2, 4, 4)))
    assert np.all(mask == 1) and np.allclose(rc, 1)


@pytest.mark.parametrize("kind", ["gpu", "cpu"])
@pytest.mark.parametrize("method, operator", [("unjitter_color", "ORXTAAUUnjitterColor"),
                                              ("upsample", "ORXTAAUUpsample")])
def test_a_grid_beyond_one_dispatch_is_refused_by_both_sessions(request, kind, method, operator):
    # 524288 columns need 65536 groups of 8 threads; a dispatch takes 65535 per dimension.
    session = request.getfixturevalue(kind)
    with pytest.raises(orx_taau.OperatorError) as error:
        getattr(session, method)(np.zeros((1, 3, 1, 524288), np.float16), (0.25, 0))
    assert error.value.status == orx_taau.STATUS_INVALID_SHAPE
    assert error.value.message == (f"{operator}: color width of 524288 needs 65536 thread groups; a dispatch takes "
                                   "at most 65535 per dimension (color width at most 524280)")
    # The widest row a dispatch takes runs.
    assert getattr(session, method)(np.ones((1, 3, 1, 524280), np.float16), (0.25, 0))[0].shape[-1] in (524280, 1048560)


COLOR = np.zeros((1, 3, 4, 4), np.float32)
BAD_ARRAYS = [
    # method, first, second, argument named, what the message says
    ("upsample", np.zeros((3, 4, 4), np.float32), (0, 0), "color", "a 4-dimensional NCHW array, got shape (3, 4, 4)"),
    ("upsample", np.zeros((1, 3, 0, 4), np.float32), (0, 0), "color",
     "extents from 1 to 2^32 - 1, got shape (1, 3, 0, 4)"),
    ("upsample", COLOR.astype(np.float64), (0, 0), "color", "float32 or float16, got float64"),
    ("unjitter_color", COLOR.astype(np.int32), (0, 0), "color", "float32 or float16, got int32"),
    ("unjitter_color", COLOR, (0, 0, 0), "jitter", "2 values (x, y), got shape (3,)"),
    ("unjitter_color", COLOR, np.zeros(2, np.complex64), "jitter", "real numbers, got complex64"),
    ("reproject_history", np.zeros((1, 3, 4, 4), np.float16), np.zeros((2, 2, 2)), "velocity",
     "a 4-dimensional NCHW array, got shape (2, 2, 2)"),
    ("reproject_history", np.zeros((1, 3, 4, 4), np.float64), np.zeros((1, 2, 2, 2)), "history",
     "float32 or float16, got float64"),
]


@pytest.mark.parametrize("kind", ["gpu", "cpu"])
@pytest.mark.parametrize("method, first, second, argument, text", BAD_ARRAYS,
                         ids=[f"{case[0]}-{case[3]}-{case[4].split(',')[0]}" for case in BAD_ARRAYS])
def test_bad_arrays_raise_value_error_naming_the_argument(request, kind, method, first, second, argument, text):
    session = request.getfixturevalue(kind)
    with pytest.raises(ValueError) as error:
        getattr(session, method)(first, second)
    assert str(error.value) == f"{argument}: expected {text}"


def test_a_plugin_that_cannot_load_raises_runtime_error(tmp_path):
    missing = tmp_path / "missing.so"
    with pytest.raises(RuntimeError, match="cannot start the GPU host: .*missing.so"):
        orx_taau.Session(plugin=missing)


def test_a_frame_sequence_prepares_once_per_shape(gpu, cpu):
    session = orx_taau.Session()
    assert session.plugin == orx_taau.PLUGIN_PATH and not session.reference
    frames = [(random((1, 3, 6, 8), seed=10 + i), np.array([0.1 * i - 0.2, 0.3 - 0.1 * i])) for i in range(4)]
    for color, jitter in frames:
        # Each frame's own inputs reach the device, not the first frame's.
        assert_matches_twin("upsample", (color, jitter), session.upsample(color, jitter), cpu.upsample(color, jitter))
    assert session.prepare_count("ORXTAAUUpsample") == 1
    assert session.prepare_count("unjitter") == 0

    # A new shape, then a new dtype, each prepared once and run on tensors of its own.
    jitter = frames[0][1]
    for color in (random((1, 3, 4, 4)), random((1, 3, 4, 4)).astype(np.float16),
                  random((1, 3, 4, 4), seed=7).astype(np.float16)):
        assert_matches_twin("upsample", (color, jitter.astype(color.dtype)), session.upsample(color, jitter),
                            cpu.upsample(color, jitter))
    assert session.prepare_count("upsample") == 3
    assert cpu.prepare_count("upsample") == 0
    with pytest.raises(ValueError, match="unknown operator 'blur'"):
        session.prepare_count("blur")


def test_other_threads_run_while_the_device_works(gpu):
    color = random((1, 3, 270, 480))
    gpu.upsample(color, (0, 0))  # create and prepare outside the window looked at
    ticks, done = [], threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=tick)
    thread.start()
    try:
        start = time.perf_counter()
        gpu.upsample(color, (0, 0))
        end = time.perf_counter()
    finally:
        done.set()
        thread.join()
    # Holding the GIL through the call would leave the other thread no tick in its middle half.
    quarter = (end - start) / 4
    assert any(start + quarter < t < end - quarter for t in ticks), (end - start, len(ticks))


def test_the_twin_gives_the_same_bits_on_every_thread_count():
    sessions = [orx_taau.Session(reference=True, threads=n) for n in (1, 2, 3, 7)]
    assert [s.threads for s in sessions] == [1, 2, 3, 7]
    assert repr(sessions[2]) == "orx_taau.Session(reference=True, threads=3)"
    assert orx_taau.Session(reference=True).threads >= 1 and orx_taau.Session().threads is None
    for shape in ((1, 3, 3, 5), (1, 3, 2, 9), (1, 3, 17, 11)):
        h, w = shape[2:]
        inputs = {
            "unjitter_color": (random(shape, seed=1), (0.3, -0.6)),
            "upsample": (random(shape, -1, 2, seed=2), (-0.45, 0.2)),
            "reproject_history": (random((1, 3, 2 * h, 2 * w), seed=3), random((1, 2, h, w), -2, 2, seed=4)),
        }
        for method, (first, second) in inputs.items():
            for dtype in (np.float32, np.float16):
                results = [as_tuple(getattr(s, method)(first.astype(dtype), second)) for s in sessions]
                for other in results[1:]:
                    for a, b in zip(results[0], other):
                        assert a.tobytes() == b.tobytes(), (method, dtype, shape)


@pytest.mark.parametrize("kwargs, text", [
    ({"reference": True, "threads": 0}, "threads: expected a whole number from 1 to 256, got 0"),
    ({"reference": True, "threads": -2}, "threads: expected a whole number from 1 to 256, got -2"),
    ({"reference": True, "threads": 257}, "threads: expected a whole number from 1 to 256, got 257"),
    ({"threads": 4}, "threads: sets the CPU references' threads; needs reference=True"),
])
def test_a_bad_thread_count_raises_value_error(kwargs, text):
    with pytest.raises(ValueError) as error:
        orx_taau.Session(**kwargs)
    assert str(error.value) == text
