# Detection from Python against `partdet 1`: every results line of the
# detection pin's pictures under several settings, the UIUC test pictures
# when the shared data are beside the project, pictures given as arrays,
# models saved again, the drawing helper.

import json
import os
import subprocess

import numpy as np
import pytest

from conftest import PARTDET, SHARED_DATA, TEST_DATA, run_partdet, built_module

partdet = built_module()

PIN = TEST_DATA / "detect-pin"
PIN_IDS = ["a", "b", "c"]


def pin_config(folder, model, interval=5, overlap=0.5, data=PIN, listing=None, cls="house"):
    text = ("strDataPathName %s\nstrClassName %s\nstrModelFileName %s\nstrTestSetFileName %s\n"
            "Interval_Test %d\nCellNumber_LowBound 3\nBinSize_HoG 8\nDim_HoG 32\nDim_Shape 4\n"
            "Bias_Node 10\nBias_Neg 10\nMinDetectSize 700\nMaxDetectSize 1100\nOverlap_NMS %s\n"
            % (data, cls, model, listing or (PIN / "test.txt"), interval, overlap))
    path = folder / "Config.txt"
    path.write_text(text)
    return path


def partdet_lines(folder, cls="house"):
    status, out, err = run_partdet(folder, 1, threads=2)
    assert status == 0, err
    return (folder / ("comp3_det_test_%s.txt" % cls)).read_text().splitlines()


def module_lines(model, ids, images, **settings):
    lines = []
    for i in ids:
        lines += partdet.comp3_lines(i, model.detect(str(images / (i + ".jpg")), **settings))
    return lines


@pytest.fixture(scope="module")
def pin_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pin")
    pin_config(folder, PIN / "model.txt")
    return folder


@pytest.fixture
def pin_model(pin_folder):
    return partdet.Model.load(str(PIN / "model.txt"), config=str(pin_folder / "Config.txt"))


def test_the_pin_pictures_give_the_pinned_lines(pin_model):
    expected = (PIN / "expected" / "comp3_det_test_house.txt").read_text().splitlines()
    assert module_lines(pin_model, PIN_IDS, PIN / "Images") == expected


# Settings of partdet 1 (in Config.txt or in the model file) and the same
# settings as detect() arguments. partdet 1 caps a stored threshold at
# Bias_Neg x globalBias - 1.1 (-0.05 for this model), detect(threshold=)
# takes it as given: the thresholds lie below the cap.
SETTINGS = [
    # (Interval_Test, Overlap_NMS, stored threshold or None, detect() arguments)
    (5, 0.5, None, {}),
    (3, 0.5, None, {"interval": 3}),
    (8, 0.3, None, {"interval": 8, "overlap": 0.3}),
    (5, 0.7, -0.9, {"overlap": 0.7, "threshold": -0.9}),
    (2, 0.5, -0.2, {"interval": 2, "threshold": -0.2, "threads": 3}),
]


@pytest.mark.parametrize("interval,overlap,threshold,arguments", SETTINGS)
def test_every_line_equals_partdet_1_with_the_same_settings(tmp_path, pin_model, interval, overlap, threshold,
                                                           arguments):
    model_file = PIN / "model.txt"
    if threshold is not None:
        # partdet 1 takes the threshold from the model file's header.
        words = model_file.read_text().split("\n", 1)
        header = words[0].split()
        header[6] = "%.8f" % threshold
        model_file = tmp_path / "model.txt"
        model_file.write_text(" ".join(header) + "\n" + words[1])
    pin_config(tmp_path, model_file, interval, overlap)
    expected = partdet_lines(tmp_path)
    assert module_lines(pin_model, PIN_IDS, PIN / "Images", **arguments) == expected


def test_an_array_of_the_decoded_pixels_gives_the_files_results(pin_model):
    model = pin_model
    for i in PIN_IDS:
        path = str(PIN / "Images" / (i + ".jpg"))
        pixels = partdet.read_image(path)
        assert pixels.dtype == np.uint8 and pixels.ndim == 3 and pixels.shape[2] == 3
        from_file = model.detect(path)
        assert np.array_equal(model.detect(pixels), from_file)
        # A view with other strides (flipped twice) is read like its copy.
        view = pixels[::-1, ::-1][::-1, ::-1]
        assert np.array_equal(model.detect(view), from_file)
        # Grey: one plane stands for three equal ones.
        grey = np.ascontiguousarray(pixels[:, :, 1])
        assert np.array_equal(model.detect(grey), model.detect(np.stack([grey] * 3, axis=2)))


def test_a_lossless_picture_file_and_its_array_agree(tmp_path, pin_model):
    rng = np.random.default_rng(7)
    pixels = partdet.read_image(str(PIN / "Images" / "b.jpg")).astype(np.int32)
    pixels = np.clip(pixels + rng.integers(-20, 21, pixels.shape), 0, 255).astype(np.uint8)
    path = tmp_path / "noisy.png"
    partdet.save_image(str(path), pixels)
    assert np.array_equal(partdet.read_image(str(path)), pixels)
    model = pin_model
    found = model.detect(pixels)
    assert len(found) > 0
    assert np.array_equal(model.detect(str(path)), found)
    assert np.array_equal(model.detect(path), found)  # a path object


def test_detections_come_strongest_first_with_the_results_fields(pin_model):
    model = pin_model
    found = model.detect(str(PIN / "Images" / "b.jpg"))
    assert list(found.dtype.names) == ["x1", "y1", "x2", "y2", "score", "component"]
    assert list(found["score"]) == sorted(found["score"], reverse=True)
    assert all(0 <= c < model.components for c in found["component"])
    assert model.detect(np.zeros((20, 30, 3), np.uint8)).shape == (0,)


def test_header_values_and_a_saved_model_keep_the_file(tmp_path, pin_model):
    path = PIN / "model.txt"
    model = pin_model
    assert (model.views, model.components, model.levels) == (1, 2, 2)
    assert model.parts == model.nodes - model.components > 0
    assert model.stored_threshold == pytest.approx(-0.6)
    assert model.threshold == min(model.stored_threshold, 10.0 * model.global_bias - float(np.float32(1.1)))
    assert model.settings["Interval_Test"] == 5
    saved = tmp_path / "saved.txt"
    model.save(saved)  # path objects serve as well as names
    assert saved.read_bytes() == path.read_bytes()
    assert partdet.Model.load(saved).stored_threshold == model.stored_threshold


def test_a_capped_threshold_is_saved_as_stored(tmp_path, pin_folder):
    # A stored threshold above the cap is detected with the cap, saved as stored.
    text = (PIN / "model.txt").read_text().split("\n", 1)
    header = text[0].split()
    header[6] = "%.8f" % 50.0
    source = tmp_path / "high.txt"
    source.write_text("".join("%8s" % w for w in header[:5]) + "".join("%16s" % w for w in header[5:]) + "\n"
                      + text[1])
    model = partdet.Model.load(str(source), config=str(pin_folder / "Config.txt"))
    assert model.stored_threshold == 50.0 and model.threshold < 50.0
    model.save(str(tmp_path / "again.txt"))
    assert (tmp_path / "again.txt").read_bytes() == source.read_bytes()


def test_the_drawing_marks_the_boxes_above_the_least_score(tmp_path, pin_model):
    model = pin_model
    path = str(PIN / "Images" / "a.jpg")
    found = model.detect(path)
    pixels = partdet.read_image(path)
    strong = found[found["score"] >= 1.0]
    drawn = partdet.draw(path, found, min_score=1.0)
    assert drawn.shape == pixels.shape and drawn.dtype == np.uint8
    changed = np.argwhere((drawn != pixels).any(axis=2))
    # Every changed pixel lies on a strong box or its label above it.
    for y, x in changed:
        assert any(d["x1"] - 2 <= x + 1 <= d["x2"] + 60 and d["y1"] - 20 <= y + 1 <= d["y2"] + 2 for d in strong)
    assert np.array_equal(partdet.draw(pixels, found, min_score=1e9), pixels)
    partdet.save_image(str(tmp_path / "drawn.png"), drawn)
    assert np.array_equal(partdet.read_image(str(tmp_path / "drawn.png")), drawn)


UIUC = SHARED_DATA / "uiuc-cars"


@pytest.mark.skipif(not (UIUC / "test.txt").is_file(), reason="no UIUC car set at %s" % UIUC)
def test_the_uiuc_test_pictures_give_every_line_of_partdet_1(tmp_path):
    shipped = PIN.parents[2] / "models" / "uiuc-car.txt"
    config = tmp_path / "Config.txt"
    config.write_text("strDataPathName %s\nstrClassName car\nstrModelFileName %s\nstrTestSetFileName %s\n"
                      "Interval_Test 5\nCellNumber_LowBound 5\nBinSize_HoG 8\nMinDetectSize 1000\n"
                      "Bias_Node 10\nBias_Neg 10\nOverlap_NMS 0.5\n" % (UIUC, shipped, UIUC / "test.txt"))
    status, out, err = run_partdet(tmp_path, 1, threads=os.cpu_count())
    assert status == 0, err
    expected = (tmp_path / "comp3_det_test_car.txt").read_text().splitlines()
    model = partdet.Model.load(str(shipped), config=str(config))
    ids = (UIUC / "test.txt").read_text().split()[1:]
    assert module_lines(model, ids, UIUC / "Images") == expected
    assert len(expected) > len(ids)
    found = model.detect_all([str(UIUC / "Images" / (i + ".jpg")) for i in ids], threads=os.cpu_count())
    assert [line for i, d in zip(ids, found) for line in partdet.comp3_lines(i, d)] == expected


def test_python_threads_scanning_at_once_get_each_pictures_results(pin_model):
    from concurrent.futures import ThreadPoolExecutor
    paths = [str(PIN / "Images" / (i + ".jpg")) for i in PIN_IDS] * 4
    alone = [pin_model.detect(p, threads=1) for p in paths]
    with ThreadPoolExecutor(max_workers=4) as pool:
        together = list(pool.map(lambda p: pin_model.detect(p, threads=2), paths))
    assert all(np.array_equal(a, b) for a, b in zip(alone, together))


def test_coco_results_are_those_partdet_eval_writes_for_the_lines(tmp_path):
    # The tiny set's test picture under COCO ids, detected with the pinned model.
    tiny = TEST_DATA / "golden" / "tiny"
    ids = (tiny / "test.txt").read_text().split()[1:]
    coco = tmp_path / "instances.json"
    coco.write_text(json.dumps({
        "images": [{"id": 40 + n, "file_name": i + ".jpg", "width": 200, "height": 200} for n, i in enumerate(ids)],
        "annotations": [], "categories": [{"id": 7, "name": "house"}]}))
    model = partdet.Model.load(str(TEST_DATA / "golden" / "expected" / "CCCP-0002.txt"),
                               config=str(TEST_DATA / "golden" / "Config.txt"))
    found = {i: model.detect(str(tiny / "Images" / (i + ".jpg")), threshold=-2.0) for i in ids}
    assert sum(len(d) for d in found.values()) > 2
    lines = [line for i in ids for line in partdet.comp3_lines(i, found[i])]
    (tmp_path / "comp3.txt").write_text("".join(line + "\n" for line in lines))
    done = subprocess.run([str(PARTDET.parent / "tools" / "partdet-eval"), str(tiny), str(tiny / "test.txt"), "house",
                           str(tmp_path / "comp3.txt"), "--write-coco", str(tmp_path / "eval.json"),
                           "--coco-ids", str(coco)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert partdet.coco_results(found, str(coco), "house") == (tmp_path / "eval.json").read_text()
    entries = json.loads(partdet.coco_results(found, coco, "house"))
    d = found[ids[0]][0]
    assert entries[0] == {"image_id": 40, "category_id": 7, "score": round(float(d["score"]), 6),
                          "bbox": [d["x1"] - 1, d["y1"] - 1, d["x2"] - d["x1"] + 1, d["y2"] - d["y1"] + 1]}
    with pytest.raises(OSError, match="car"):
        partdet.coco_results(found, str(coco), "car")


@pytest.mark.parametrize("threads", [1, 2, 5])
def test_pictures_scanned_side_by_side_give_each_ones_results(pin_model, threads):
    paths = [str(PIN / "Images" / (i + ".jpg")) for i in PIN_IDS]
    images = paths + [partdet.read_image(p) for p in paths] + paths
    alone = [pin_model.detect(image, interval=4) for image in images]
    together = pin_model.detect_all(images, interval=4, threads=threads)
    assert len(together) == len(images)
    assert all(np.array_equal(a, b) for a, b in zip(alone, together))
    assert pin_model.detect_all([], threads=threads) == []
    with pytest.raises(OSError, match="cannot read picture 'missing.jpg'"):
        pin_model.detect_all(paths + ["missing.jpg"] + paths, threads=threads)
