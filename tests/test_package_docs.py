"""What help() and inspect show for the four modules: every function has a text
signature and a text, and every module the project's one version."""
import inspect

import pytest

import filmscan
import pixelcore
import pixelfile
import velimage
import vidreel

MODULES = [pixelcore, vidreel, filmscan, pixelfile]


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_every_function_has_a_signature_and_a_text(module):
    functions = [getattr(module, n) for n in dir(module) if callable(getattr(module, n))
                 and not isinstance(getattr(module, n), type)]
    assert len(functions) > 2
    for f in functions:
        signature = inspect.signature(f)          # raises where there is none
        text = inspect.getdoc(f)
        assert text and len(text) > 30, f.__name__
        assert all(p.kind == p.POSITIONAL_ONLY or p.kind == p.VAR_POSITIONAL
                   for p in signature.parameters.values()), f.__name__
    assert module.__version__ == velimage.__version__


def test_signatures_say_the_defaults():
    assert str(inspect.signature(vidreel.new_CAVIFileReader)) == "(name, format=32771, origin=0, /)"
    assert str(inspect.signature(pixelcore.CreateVelImage)) == \
        "(width, height, format=32771, depth=8, origin=0, align=4, allocate=True, /)"
    assert "owned by the reader" in vidreel.CAVIFileReader_GetFrameN.__doc__
    assert "None when the reader is not open" in vidreel.CAVIFileReader_GetFrameN.__doc__


def test_the_package_documents_itself():
    for name in velimage.__all__:
        if name != "__version__":
            assert inspect.getdoc(getattr(velimage, name)), name


def test_the_package_shows_only_its_public_ways_in(tmp_path):
    """help(velimage.Video) names no reader internals; the class is not called by users;
    the drawing helpers that serve the demo and the tests are private modules."""
    shown = str(inspect.signature(velimage.Video))
    assert "source" not in shown and "open_video" in inspect.getdoc(velimage.Video)
    with pytest.raises(TypeError, match="open_video"):
        velimage.Video(object(), str(tmp_path / "x.avi"), "rgb", True)
    with pytest.raises(ImportError):
        __import__("velimage.sheet")
    with pytest.raises(ImportError):
        __import__("velimage.sevenseg")
