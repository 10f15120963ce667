"""The bounded pass of the mutation scan (tests/scan_image_plugins.py): every
seed file of every format FreeImage reads, and a few random mutations of
each, loaded in a child interpreter. The interpreter must never die or hang;
decoder processes that die or run out of time are caught and counted."""
import os
import random

import pytest

import scan_image_plugins as scan
from conftest import MODULE_DIR

SANITIZED = bool(os.environ.get("VEL_SANITIZED"))


def test_no_input_kills_the_interpreter(tmp_path, monkeypatch):
    monkeypatch.setenv("VEL_IMAGE_DECODER_TIMEOUT", "5")
    seeds = list(scan.all_seeds())
    if len(seeds) < 20:
        pytest.skip("too few seed packages installed")
    cases = seeds + list(scan.mutations(4 if SANITIZED else 10, random.Random(1)))
    counts, deaths = scan.scan(cases, MODULE_DIR, str(tmp_path))
    assert deaths == [] and counts["interpreter_deaths"] == 0, deaths
    assert counts["tried"] == len(cases)
    # The honest seeds load: a wall that refused everything would pass the rest.
    assert counts["loaded"] >= len(seeds) // 2, counts
