"""The kodara module object and the Encoder type as Python sees them."""

import importlib
import importlib.util
import subprocess
import sys
import types
import weakref

import pytest

import kodara


def fresh_module():
    """A new, not yet executed module object made from kodara's definition."""
    spec = importlib.util.find_spec("kodara")
    return spec, importlib.util.module_from_spec(spec)


def test_module_exports_only_encoder():
    assert kodara.__all__ == ["Encoder"]
    public = {name for name in dir(kodara) if not name.startswith("__")}
    assert public == {"Encoder"}
    assert not any(callable(getattr(kodara, name)) for name in dir(kodara)
                   if name not in ("Encoder", "__loader__"))
    assert "C++" in kodara.__doc__


def test_encoder_type_names():
    assert kodara.Encoder.__module__ == "kodara"
    assert kodara.Encoder.__name__ == "Encoder"
    assert kodara.Encoder.__qualname__ == "Encoder"
    assert kodara.Encoder.__bases__ == (object,)


@pytest.mark.parametrize("target, signature", [
    (kodara.Encoder, "(encoding=None)"),
    (kodara.Encoder.encode, "($self, obj)"),
    (kodara.Encoder.decode, "($self, obj)"),
    (kodara.Encoder.__getstate__, "($self)"),
    (kodara.Encoder.__setstate__, "($self, state)"),
])
def test_text_signatures(target, signature):
    assert target.__text_signature__ == signature
    assert not target.__doc__


def test_methods_come_from_object_where_not_defined():
    for name in ("__init__", "__reduce__", "__reduce_ex__", "__repr__", "__eq__", "__hash__"):
        assert getattr(kodara.Encoder, name) is getattr(object, name)


def test_encoder_cannot_be_subclassed():
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        class Derived(kodara.Encoder):
            pass


def test_instances_take_no_attributes_and_no_weak_references():
    encoder = kodara.Encoder()
    with pytest.raises(AttributeError):
        encoder.anything = 1
    assert not hasattr(encoder, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(encoder)


def test_type_is_mutable_and_not_tracked_by_gc():
    import gc
    assert not gc.is_tracked(kodara.Encoder())
    kodara.Encoder.scratch = 1
    try:
        assert kodara.Encoder().scratch == 1
    finally:
        del kodara.Encoder.scratch


def test_reimport_gives_the_same_type():
    before = kodara.Encoder
    saved = sys.modules.pop("kodara")
    try:
        again = importlib.import_module("kodara")
        assert again is not saved
        assert again.Encoder is before
        assert again.__all__ == ["Encoder"]
    finally:
        sys.modules["kodara"] = saved


class TestExecutionStep:
    def test_appends_to_an_existing_all(self):
        spec, module = fresh_module()
        module.__all__ = ["other"]
        spec.loader.exec_module(module)
        assert module.__all__ == ["other", "Encoder"]
        assert module.Encoder is kodara.Encoder

    def test_all_that_is_not_a_list_fails(self):
        spec, module = fresh_module()
        module.__all__ = ("other",)
        with pytest.raises(TypeError) as raised:
            spec.loader.exec_module(module)
        assert str(raised.value) == "'tuple' object is not an instance of 'list'"

    def test_error_reading_all_passes_through(self):
        spec, module = fresh_module()

        def refuse(name):
            raise LookupError(f"no {name} here")
        module.__getattr__ = refuse
        with pytest.raises(LookupError, match="no __all__ here"):
            spec.loader.exec_module(module)

    def test_error_setting_encoder_passes_through(self):
        spec, module = fresh_module()

        class Guarded(types.ModuleType):
            def __setattr__(self, name, value):
                if name == "Encoder":
                    raise PermissionError("read-only module")
                super().__setattr__(name, value)
        module.__class__ = Guarded
        with pytest.raises(PermissionError, match="read-only module"):
            spec.loader.exec_module(module)
        assert module.__all__ == ["Encoder"]


def test_subinterpreters_refuse_the_import():
    interpreters = pytest.importorskip("concurrent.interpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.ExecutionFailed, match="ImportError"):
            interp.exec("import kodara")
    finally:
        interp.close()


# Both are built from one static core: neither may export any of it.
@pytest.mark.parametrize("module, init", [
    ("kodara", "PyInit_kodara"),
    ("kodara_tools._native", "PyInit__native"),
])
def test_only_pyinit_is_exported(module, init):
    listing = subprocess.run(["nm", "-D", "--defined-only", importlib.import_module(module).__file__],
                             check=True, capture_output=True, text=True).stdout
    symbols = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert symbols == {init}
