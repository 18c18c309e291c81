# Ctrl-C in Python: a SIGINT while a scan or a training runs ends the call
# with KeyboardInterrupt, leaves no half-written file and keeps the
# interpreter's own SIGINT handling; the next call runs as usual.

import os
import shutil
import signal
import threading

import numpy as np
import pytest

from conftest import TEST_DATA, built_module

partdet = built_module()

PIN = TEST_DATA / "detect-pin"
GOLDEN = TEST_DATA / "golden"


def leftovers(folder):
    """Temporary, partial and lock files under the folder."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*")
                  if ".tmp" in p.name or p.name.endswith(".partial") or p.name == "partdet.lock")


def test_a_sigint_during_a_scan_raises_keyboardinterrupt():
    model = partdet.Model.load(str(PIN / "model.txt"))
    before = model.detect(str(PIN / "Images" / "a.jpg"))
    # A large picture at a fine pyramid: the scan takes longer than the
    # signal's delay (about 2 s on one thread); the signal is seen at the
    # next root level.
    big = np.random.default_rng(1).integers(0, 256, (2000, 2000, 3), dtype=np.uint8)
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            model.detect(big, interval=10, threads=1)
    finally:
        timer.cancel()
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    # The workspace the stopped scan held serves the next one.
    assert np.array_equal(model.detect(str(PIN / "Images" / "a.jpg")), before)


@pytest.mark.parametrize("threads", [1, 3])
def test_a_sigint_during_scans_side_by_side_raises_keyboardinterrupt(threads):
    model = partdet.Model.load(str(PIN / "model.txt"))
    before = model.detect(str(PIN / "Images" / "b.jpg"))
    # Forty pictures of a fraction of a second each: the signal comes while
    # they are scanned.
    pictures = [np.random.default_rng(n).integers(0, 256, (600, 600, 3), dtype=np.uint8) for n in range(40)]
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            model.detect_all(pictures, interval=10, threads=threads)
    finally:
        timer.cancel()
    assert np.array_equal(model.detect_all([str(PIN / "Images" / "b.jpg")], threads=threads)[0], before)


def prepare(folder):
    shutil.copytree(GOLDEN / "tiny", folder / "data")
    shutil.copy(GOLDEN / "Config.txt", folder / "Config.txt")
    return folder / "Config.txt"


def interrupt_at(stage, iteration, how):
    def progress(step):
        if step.stage == stage and step.iteration == iteration:
            if how == "raise":
                raise KeyboardInterrupt
            os.kill(os.getpid(), signal.SIGINT)
    return progress


# Where the training is stopped and how: by the callback raising, or by a
# real SIGINT that the training itself notices.
STOPS = [("relabel", 1, "raise"), ("mine", 1, "signal"), ("iteration", 1, "raise"), ("mine", 2, "signal")]


@pytest.mark.parametrize("stage,iteration,how", STOPS)
def test_a_stopped_training_writes_no_model_and_leaves_no_temporary_file(tmp_path, stage, iteration, how):
    config = prepare(tmp_path)
    with pytest.raises(KeyboardInterrupt):
        partdet.train(str(config), progress=interrupt_at(stage, iteration, how))
    assert not (tmp_path / "Model_Tiny.txt").exists()
    assert leftovers(tmp_path) == []
    models = sorted(p.name for p in (tmp_path / "DetModel").iterdir())
    assert models == (["CCCP-0001.txt"] if (stage, iteration) in (("iteration", 1), ("mine", 2)) else [])
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    # The same folder trains to the end afterwards, to the pinned model.
    partdet.train(str(config))
    assert (tmp_path / "Model_Tiny.txt").read_bytes() == (GOLDEN / "expected" / "CCCP-0002.txt").read_bytes()


def test_another_exception_of_the_callback_stops_the_training_with_it(tmp_path):
    config = prepare(tmp_path)

    def progress(step):
        raise LookupError("stop at %s" % step.stage)

    with pytest.raises(LookupError, match="stop at relabel"):
        partdet.train(str(config), progress=progress)
    assert leftovers(tmp_path) == [] and not (tmp_path / "Model_Tiny.txt").exists()
