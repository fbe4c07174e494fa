"""Help for users: every public name of kodara_tools has a numpydoc docstring whose example
runs as shown, and the stub of kodara carries docstrings for Encoder and its methods, which
editors show (the module's own runtime docstrings stay as it gives them)."""

import ast
import doctest
import importlib
import inspect
from pathlib import Path

import pytest

import kodara

STUB = Path(kodara.__file__).with_name("kodara.pyi")


def _public_names():
    """(module, name) of each public function and class, and of each public method of a class."""
    modules = ["kodara_tools"]
    for optional, needs in (("kodara_tools.sklearn", "sklearn"), ("kodara_tools.dask", "dask.dataframe")):
        try:
            importlib.import_module(needs)
        except ImportError:
            continue
        modules.append(optional)
    names = []
    for module_name in modules:
        module = importlib.import_module(module_name)
        for name in module.__all__:
            names.append((module_name, name))
            item = getattr(module, name)
            if inspect.isclass(item):
                names += [(module_name, f"{name}.{method}") for method, member in vars(item).items()
                          if not method.startswith("_") and callable(member)]
    return names


def _item(module_name, name):
    item = importlib.import_module(module_name)
    for part in name.split("."):
        item = getattr(item, part)
    return item


PUBLIC = _public_names()


@pytest.mark.parametrize("module_name, name", PUBLIC, ids=[f"{m}.{n}" for m, n in PUBLIC])
def test_each_public_name_has_a_numpydoc_docstring_with_an_example(module_name, name):
    doc = inspect.getdoc(_item(module_name, name)) or ""
    assert "Examples\n--------\n>>> " in doc, f"{module_name}.{name} shows no example"
    if inspect.isfunction(_item(module_name, name)) and len(inspect.signature(_item(module_name, name)).parameters) > 1:
        assert "Parameters\n----------\n" in doc and ("Returns\n-------\n" in doc or "Yields\n------\n" in doc)


@pytest.mark.parametrize("module_name, name", PUBLIC, ids=[f"{m}.{n}" for m, n in PUBLIC])
def test_the_examples_run_as_shown(module_name, name):
    item = _item(module_name, name)
    finder = doctest.DocTestFinder(recurse=False)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    for test in finder.find(item, f"{module_name}.{name}", globs={}):
        runner.run(test)
    assert runner.failures == 0, f"{runner.failures} example lines of {module_name}.{name} differ from what they show"


def test_the_stub_gives_encoder_and_its_methods_docstrings():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    (encoder,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Encoder"]
    assert "Examples" in (ast.get_docstring(encoder) or "")
    docs: dict[str, list[str]] = {}
    for node in encoder.body:
        if isinstance(node, ast.FunctionDef):
            docs.setdefault(node.name, []).append(ast.get_docstring(node) or "")
    for name in ("__new__", "encode", "decode", "__getstate__", "__setstate__"):
        assert any(docs[name]), f"Encoder.{name} has no docstring in the stub"
    for name in ("encode", "decode"):
        assert any("Examples" in doc for doc in docs[name]), f"Encoder.{name} shows no example in the stub"
