# Failures as Python exceptions: ValueError for values that cannot be used,
# OSError for files, with the messages of the tools; a training that cannot
# start writes nothing.

import fcntl
import math
import os
import shutil
import subprocess

import numpy as np
import pytest

from conftest import TEST_DATA, run_partdet, built_module

partdet = built_module()

PIN = TEST_DATA / "detect-pin"
GOLDEN = TEST_DATA / "golden"


@pytest.fixture
def model():
    return partdet.Model.load(str(PIN / "model.txt"))


def picture():
    return str(PIN / "Images" / "a.jpg")


# (what is called, the exception, a part of its message)
DETECT_CASES = [
    (lambda m: m.detect(picture(), interval=0), ValueError, "interval: Interval_Test = 0 (needs a value > 0)"),
    (lambda m: m.detect(picture(), interval=21), ValueError, "interval: Interval_Test = 21 (needs a value <= 20)"),
    (lambda m: m.detect(picture(), overlap=math.nan), ValueError, "overlap: Overlap_NMS = nan (needs a finite number)"),
    (lambda m: m.detect(picture(), threshold=math.inf), ValueError, "threshold must be a finite number"),
    (lambda m: m.detect(picture(), threads=0), ValueError, "threads = 0 (needs a whole number of threads >= 1)"),
    (lambda m: m.detect(np.zeros((8, 8, 3), np.float64)), ValueError, "not float64 of shape 8 x 8 x 3"),
    (lambda m: m.detect(np.zeros((8, 8, 4), np.uint8)), ValueError, "not uint8 of shape 8 x 8 x 4"),
    (lambda m: m.detect(np.zeros((0, 8, 3), np.uint8)), ValueError, "image: picture has no pixels"),
    (lambda m: m.detect(np.zeros((4097, 4096), np.uint8)), ValueError,
     "image: picture too large (4096 x 4097 = 16781312 pixels; at most 16777216)"),
    (lambda m: m.detect(42), TypeError, "a picture file's path or an H x W x 3 uint8 RGB array"),
    (lambda m: m.detect("no-such.jpg"), OSError, "cannot read picture 'no-such.jpg': cannot open file"),
    (lambda m: m.detect(str(PIN / "test.txt")), OSError, "test.txt': unknown picture format"),
    (lambda m: m.save("/no/such/folder/model.txt"), OSError, "/no/such/folder/model.txt"),
]


@pytest.mark.parametrize("call,kind,message", DETECT_CASES)
def test_detection_faults_raise_with_the_tools_messages(model, call, kind, message):
    with pytest.raises(kind) as raised:
        call(model)
    assert message in str(raised.value)


def partdet_error(folder, mode):
    """The first error line partdet writes for the folder, without its "partdet: " prefix."""
    status, out, err = run_partdet(folder, mode)
    assert status != 0
    return [line[len("partdet: "):] for line in err.splitlines() if line.startswith("partdet: ")]


MODEL_FILES = ["truncated.txt", "bad_real.txt", "child_out_of_range.txt", "huge_weight.txt"]


@pytest.mark.parametrize("name", MODEL_FILES)
def test_a_faulty_model_raises_oserror_with_partdet_1s_message(tmp_path, monkeypatch, name):
    source = TEST_DATA / "model" / name
    shutil.copy(source, tmp_path / "model.txt")
    (tmp_path / "test.txt").write_text("1\na\n")
    (tmp_path / "Config.txt").write_text(
        "strDataPathName %s\nstrClassName house\nstrModelFileName model.txt\nstrTestSetFileName test.txt\n"
        "Interval_Test 5\nCellNumber_LowBound 3\nBinSize_HoG 8\nBias_Node 10\nBias_Neg 10\nMinDetectSize 700\n"
        "Overlap_NMS 0.5\n" % PIN)
    expected = partdet_error(tmp_path, 1)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError) as raised:
        partdet.Model.load("model.txt")
    assert [str(raised.value)] == expected


def test_missing_models_and_unknown_names():
    with pytest.raises(FileNotFoundError, match="model file 'missing.txt' not found"):
        partdet.Model.load("missing.txt")
    with pytest.raises(ValueError, match="no-such-class"):
        partdet.Model.shipped("no-such-class")
    with pytest.raises(OSError, match="cannot read"):
        partdet.Model.load(str(PIN / "model.txt"), config="no-such-Config.txt")


def prepare(folder, replace=None):
    shutil.copytree(GOLDEN / "tiny", folder / "data")
    text = (GOLDEN / "Config.txt").read_text()
    for old, new in (replace or {}).items():
        text = text.replace(old, new)
    (folder / "Config.txt").write_text(text)
    return folder / "Config.txt"


# Configurations partdet 0 refuses, as (replacements in the golden Config.txt).
REFUSED = [
    {"BinSize_HoG 8": "BinSize_HoG 0"},
    {"MaxV 2": "MaxV 17", "SVM_C 0.01": "SVM_C nan"},
    {"Overlap_Root 0.6": "Overlap_Rot 0.6"},
    {"Interval_Train 2": "Interval_Train 2px"},
]


@pytest.mark.parametrize("replace", REFUSED)
def test_a_refused_configuration_raises_valueerror_with_partdet_0s_messages(tmp_path, replace):
    (tmp_path / "tool").mkdir()
    (tmp_path / "module").mkdir()
    prepare(tmp_path / "tool", replace)
    config = prepare(tmp_path / "module", replace)
    expected = partdet_error(tmp_path / "tool", 0)
    with pytest.raises(ValueError) as raised:
        partdet.train(str(config))
    # partdet names "Config.txt:LINE:", the module the file's whole path.
    assert str(raised.value).split("\n") == [e.replace("Config.txt:", str(config) + ":", 1) for e in expected]
    assert sorted(p.name for p in (tmp_path / "module").iterdir()) == ["Config.txt", "data"]


def test_a_dict_names_the_key_of_a_refused_value(tmp_path):
    words = (GOLDEN / "Config.txt").read_text().split()
    keys = dict(zip(words[0::2], words[1::2]))
    keys["BinSize_HoG"] = 0
    with pytest.raises(ValueError, match=r'^config\["BinSize_HoG"\]: BinSize_HoG = 0 \(needs a value > 0\)$'):
        partdet.train(keys, workdir=str(tmp_path))
    with pytest.raises(ValueError, match="must be one word"):
        partdet.train(dict(keys, strClassName="two words"), workdir=str(tmp_path))
    assert list(tmp_path.iterdir()) == []


def test_the_reviews_warnings_come_as_python_warnings(tmp_path):
    config = prepare(tmp_path, {"MaxR 1": "MaxR 1\nComment none", "BinSize_HoG 8": "BinSize_HoG 0"})
    with pytest.warns(UserWarning, match=r'Config.txt:15: unknown key "Comment" \(ignored\)$'):
        with pytest.raises(ValueError, match="BinSize_HoG = 0"):
            partdet.train(str(config))


def test_files_and_folders_that_stop_a_training_raise_oserror(tmp_path):
    with pytest.raises(OSError, match="cannot read"):
        partdet.train(str(tmp_path / "no-Config.txt"))
    config = prepare(tmp_path)
    (tmp_path / "PosSet.txt").mkdir()
    with pytest.raises(OSError, match="PosSet.txt"):
        partdet.train(str(config))
    (tmp_path / "PosSet.txt").rmdir()
    # Another run holds the folder.
    holder = subprocess.Popen(["sleep", "30"])
    try:
        with open(tmp_path / "partdet.lock", "w") as lock:
            lock.write("%d\n" % holder.pid)
            lock.flush()
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with pytest.raises(OSError, match="another partdet run \\(process %d\\)" % holder.pid):
                partdet.train(str(config))
    finally:
        holder.kill()
        holder.wait()
    assert not (tmp_path / "PosSet").exists()


def test_a_training_list_that_cannot_be_read_raises_with_partdet_0s_message(tmp_path):
    (tmp_path / "tool").mkdir()
    (tmp_path / "module").mkdir()
    for folder in ("tool", "module"):
        prepare(tmp_path / folder, {"data/train.txt": "data/no-train.txt"})
    expected = partdet_error(tmp_path / "tool", 0)
    with pytest.raises(RuntimeError) as raised:
        partdet.train(str(tmp_path / "module" / "Config.txt"))
    assert [str(raised.value)] == expected
    assert not (tmp_path / "module" / "Model_Tiny.txt").exists()
