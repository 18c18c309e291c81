"""partdet from Python: load a trained part model, find its objects in pictures, train a model.

    import partdet
    model = partdet.Model.shipped("uiuc-car")          # or partdet.Model.load("Model_Final.txt")
    found = model.detect("test-0.jpg")                # a path, or an H x W x 3 uint8 RGB array
    for d in found:                                   # strongest first
        print(d["score"], d["x1"], d["y1"], d["x2"], d["y2"])
    partdet.save_image("found.png", partdet.draw("test-0.jpg", found, model.draw_min_score))

Detections are a numpy structured array with fields x1, y1, x2, y2 (the corners of a results line,
counted from 1, both inclusive), score and component: the boxes and scores `partdet 1` writes for the
picture with the same model and settings. `partdet.train` runs `partdet 0` in a working folder.
"""

import os
import warnings

from ._partdet import Model, Progress, draw, read_image, save_image
from . import _partdet

__all__ = ["Model", "Progress", "draw", "read_image", "save_image", "train", "comp3_lines", "coco_results"]


def _models_folder():
    # $PARTDET_MODELS, else the models installed beside the module, else the project's models/.
    folder = os.environ.get("PARTDET_MODELS")
    if folder:
        return folder
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), "models")
    if os.path.isdir(beside):
        return beside
    return _partdet._shipped_folder()


_load_shipped = Model.shipped


def _shipped(name, folder=None):
    """A shipped model by its name ("uiuc-car") or class ("car"), with the settings of its card."""
    return _load_shipped(name, folder if folder is not None else _models_folder())


Model.shipped = staticmethod(_shipped)


def comp3_lines(picture_id, detections):
    """The results lines `partdet 1` writes for the detections: "<id> <score> <x1> <y1> <x2> <y2>"."""
    return ["%s %.6f %d %d %d %d" % (picture_id, d["score"], d["x1"], d["y1"], d["x2"], d["y2"])
            for d in detections]


def coco_results(results, ids, class_name):
    """The detections as COCO results (a JSON text): results maps picture ids to detect()'s arrays (a
    dict, or (id, detections) pairs in order); ids is a COCO annotation file or a folder made by
    `partdet-import coco`, which give the image and category ids. The text is the one
    `partdet-eval --write-coco` writes for the results lines of the same detections."""
    pairs = list(results.items()) if isinstance(results, dict) else list(results)
    return _partdet._coco_results(pairs, os.fsdecode(ids), class_name)


def _config_text(config):
    lines = []
    for key, value in config.items():
        if not isinstance(key, str):
            raise TypeError("config: keys are Config.txt key names (str), not %r" % (key,))
        text = str(value)
        for word, what in ((key, "key"), (text, "value of %s" % key)):
            if not word or any(c.isspace() for c in word):
                raise ValueError('config: the %s "%s" must be one word (Config.txt values hold no spaces)'
                                 % (what, word))
        lines.append("%s %s\n" % (key, text))
    return "".join(lines)


def train(config, workdir=None, progress=None, threads=None):
    """Trains a model as `partdet 0` does, with the same files and the same model bytes.

    config   the path of a Config.txt, or a dict of its keys and values ({"MaxV": 1, ...})
    workdir  the working folder, where every file is written and relative paths of the
             configuration start (default: a Config.txt's folder, or the working directory
             for a dict); the process's working directory is that folder while the training runs
    progress a callable given a partdet.Progress at every step (stage, iteration, mining_pass,
             done, total, examples); an exception it raises stops the training
    threads  threads to use (default PARTDET_THREADS, else the CPUs this process may run on)

    Returns the path of the model written. Ctrl-C stops the training (KeyboardInterrupt); the
    model file is then not written, an iteration model is whole or absent.
    """
    if isinstance(config, dict):
        path, text, shown = "", _config_text(config), "config"
        if workdir is None:
            workdir = os.getcwd()
    else:
        path = os.path.abspath(os.fsdecode(config))
        text, shown = "", path
        if workdir is None:
            workdir = os.path.dirname(path)
    workdir = os.fsdecode(workdir)
    if progress is not None and not callable(progress):
        raise TypeError("progress: a callable is needed")

    def warn(message):
        warnings.warn(message, UserWarning, stacklevel=3)

    return _partdet._train(path, text, shown, workdir, progress, threads, warn)
