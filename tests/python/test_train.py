# Training from Python against `partdet 0` on the pinned tiny training set:
# the same files with the same bytes (the logs with their stopwatch readings
# masked), from a Config.txt and from a dict of its keys, and the steps the
# progress callback hears.

import re
import shutil

import pytest

from conftest import TEST_DATA, run_partdet, built_module

partdet = built_module()

GOLDEN = TEST_DATA / "golden"


def prepare(folder):
    shutil.copytree(GOLDEN / "tiny", folder / "data")
    shutil.copy(GOLDEN / "Config.txt", folder / "Config.txt")
    return folder / "Config.txt"


def golden_keys():
    words = (GOLDEN / "Config.txt").read_text().split()
    return dict(zip(words[0::2], words[1::2]))


# The relabelling time and the seconds of a status line.
TIMES = [re.compile(r"^(TimeCost: ).*$", re.M), re.compile(r"^( *[0-9]+ --- +[0-9]+ --- ) *[0-9.]+( --- .*)$", re.M)]


def files_of(folder):
    """Every file of a run but the wall-clock report, with the log's times masked."""
    out = {}
    for path in sorted(folder.rglob("*")):
        if not path.is_file() or path.name in ("Time_Train.txt", "Config.txt") or "data" in path.parts[len(
                folder.parts):][:1]:
            continue
        content = path.read_bytes()
        if path.name == "Log_Train.txt":
            text = content.decode()
            for pattern in TIMES:
                text = pattern.sub(lambda m: m.group(1) + "<time>" + (m.group(2) if m.lastindex == 2 else ""), text)
            content = text.encode()
        out[str(path.relative_to(folder))] = content
    return out


@pytest.fixture(scope="module")
def partdet_run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("partdet0")
    prepare(folder)
    status, out, err = run_partdet(folder, 0, threads=2)
    assert status == 0, err
    return files_of(folder)


def test_a_config_file_gives_the_files_and_model_of_partdet_0(tmp_path, partdet_run):
    config = prepare(tmp_path)
    steps = []
    model = partdet.train(str(config), progress=steps.append, threads=3)
    assert model == str(tmp_path / "Model_Tiny.txt")
    produced = files_of(tmp_path)
    assert sorted(produced) == sorted(partdet_run)
    for name in partdet_run:
        assert produced[name] == partdet_run[name], name
    assert produced["Model_Tiny.txt"] == (GOLDEN / "expected" / "CCCP-0002.txt").read_bytes()

    # Two iterations: a relabelling, the mining steps of its passes (two, then
    # one) over the pictures, the end of the iteration.
    stages = [(s.stage, s.iteration, s.mining_pass) for s in steps]
    assert stages[0] == ("relabel", 1, 0) and steps[0].done == 16 == steps[0].total
    assert [s for s in stages if s[0] != "mine"] == [("relabel", 1, 0), ("iteration", 1, 0), ("relabel", 2, 0),
                                                     ("iteration", 2, 0)]
    assert sorted({(s[1], s[2]) for s in stages if s[0] == "mine"}) == [(1, 1), (1, 2), (2, 1)]
    mined = [s for s in steps if s.stage == "mine" and s.iteration == 1 and s.mining_pass == 1]
    assert [s.done for s in mined] == list(range(1, mined[0].total + 1))
    assert all(s.examples > 0 for s in steps)
    assert (steps[-1].done, steps[-1].total) == (2, 2)


def test_a_dict_of_keys_gives_the_same_bytes(tmp_path, partdet_run):
    prepare(tmp_path)
    (tmp_path / "Config.txt").unlink()
    keys = golden_keys()
    keys["MaxV"] = 2  # numbers as numbers
    keys["SVM_C"] = 0.01
    model = partdet.train(keys, workdir=str(tmp_path))
    assert model == str(tmp_path / "Model_Tiny.txt")
    produced = files_of(tmp_path)
    assert produced == partdet_run
