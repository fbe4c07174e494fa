"""kodara_tools.__version__ is the installed distribution's version, from this tree's pyproject."""

import importlib.metadata
import pathlib
import tomllib

import pytest

import kodara
import kodara_tools

PYPROJECT = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"


def test_version_is_the_installed_distributions():
    try:
        installed = importlib.metadata.version("kodara")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("kodara runs from a copy of the sources without an install's metadata")
    with PYPROJECT.open("rb") as file:
        declared = tomllib.load(file)["project"]["version"]
    assert installed == declared
    assert kodara_tools.__version__ == installed
    assert not hasattr(kodara, "__version__")
