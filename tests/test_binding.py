"""Constructing encoders and binding the arguments of their methods."""

import pytest

import kodara


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((None,), {}),
    (("label",), {}),
    ((), {"encoding": "label"}),
    ((), {"encoding": None}),
])
def test_accepted_strategies(args, kwargs):
    encoder = kodara.Encoder(*args, **kwargs)
    assert type(encoder) is kodara.Encoder


class Text(str):
    pass


def test_str_subclass_is_accepted():
    assert type(kodara.Encoder(Text("label"))) is kodara.Encoder


@pytest.mark.parametrize("args, kwargs, error, message, notes", [
    (("LABEL",), {}, ValueError, "LABEL is not a supported encoding strategy for strings!", None),
    (("Label",), {}, ValueError, "Label is not a supported encoding strategy for strings!", None),
    (("",), {}, ValueError, " is not a supported encoding strategy for strings!", None),
    ((" label",), {}, ValueError, " label is not a supported encoding strategy for strings!", None),
    (("a\0b",), {}, ValueError, "a\0b is not a supported encoding strategy for strings!", None),
    ((5,), {}, TypeError, "'int' object is not an instance of 'str'", ["while processing 'encoding'"]),
    ((b"label",), {}, TypeError, "'bytes' object is not an instance of 'str'",
     ["while processing 'encoding'"]),
    (("label", 1), {}, TypeError,
     "Encoder.__new__() takes from 0 to 1 positional arguments but 2 were given", None),
    ((), {"strategy": "label"}, TypeError,
     "Encoder.__new__() got an unexpected keyword argument 'strategy'", None),
    (("label",), {"encoding": "label"}, TypeError,
     "Encoder.__new__() got multiple values for argument 'encoding'", None),
])
def test_refused_construction(args, kwargs, error, message, notes):
    with pytest.raises(error) as raised:
        kodara.Encoder(*args, **kwargs)
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert getattr(raised.value, "__notes__", None) == notes


def test_unencodable_strategy_keeps_codec_error_and_gains_note():
    with pytest.raises(UnicodeEncodeError) as raised:
        kodara.Encoder("\ud800")
    assert raised.value.__notes__ == ["while processing 'encoding'"]


def test_nested_class_name_is_qualified_in_refusal():
    class Outer:
        class Inner:
            pass
    with pytest.raises(TypeError) as raised:
        kodara.Encoder(Outer.Inner())
    assert str(raised.value) == ("'test_nested_class_name_is_qualified_in_refusal.<locals>.Outer.Inner'"
                                 " object is not an instance of 'str'")


@pytest.mark.parametrize("method, parameter", [
    ("encode", "obj"), ("decode", "obj"), ("__setstate__", "state"),
])
@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "Encoder.{m}() missing 1 required positional argument: '{p}'"),
    ((1, 2), {}, "Encoder.{m}() takes 1 positional arguments but 2 were given"),
    ((1, 2, 3), {}, "Encoder.{m}() takes 1 positional arguments but 3 were given"),
    ((1,), {"{p}": 1}, "Encoder.{m}() got multiple values for argument '{p}'"),
    ((), {"other": 1}, "Encoder.{m}() got an unexpected keyword argument 'other'"),
    ((1,), {"other": 1}, "Encoder.{m}() got an unexpected keyword argument 'other'"),
    # too many positionals is reported before a bad keyword
    ((1, 2), {"other": 1}, "Encoder.{m}() takes 1 positional arguments but 2 were given"),
    # a bad keyword is reported before a missing argument
    ((), {"zzz": 1}, "Encoder.{m}() got an unexpected keyword argument 'zzz'"),
])
def test_method_binding_errors(method, parameter, args, kwargs, message):
    encoder = kodara.Encoder()
    kwargs = {key.format(p=parameter): value for key, value in kwargs.items()}
    with pytest.raises(TypeError) as raised:
        getattr(encoder, method)(*args, **kwargs)
    assert str(raised.value) == message.format(m=method, p=parameter)


def test_getstate_takes_no_arguments():
    with pytest.raises(TypeError, match="takes no arguments"):
        kodara.Encoder().__getstate__(1)
