"""Tables claiming shapes no machine can hold: encode and decode end with MemoryError or the
"capacity overflow" fault before any cell is read, and the encoder keeps what it learned
and stays usable."""

import sys

import numpy as np
import pytest

import kodara
from encode_support import DataFrame, expect_fault, object_table, summary


class ClaimedArray:
    """Named "ndarray": claims a shape, and no cell may be asked for."""

    def __init__(self, shape):
        self.shape = shape

    def __getitem__(self, key):
        raise AssertionError(f"cell {key} was read")


ClaimedArray.__name__ = "ndarray"


def claimed_frame(shape):
    """A DataFrame look-alike claiming the shape. Labels are read before the shape, so a
    few stand for all of them; its values would answer no cell."""
    return DataFrame(columns=[f"c{i}" for i in range(min(shape[1], 4))], shape=shape,
                     values=ClaimedArray(shape))


CONTAINERS = {"ndarray": ClaimedArray, "DataFrame": claimed_frame}

BEYOND_MEMORY = (2**40, 2**10)           # 8 PiB of float64
BEYOND_ADDRESS_SPACE = (2**40, 2**40)     # more cells than 64 bits count
SHAPES = {
    "beyond-memory": (BEYOND_MEMORY, MemoryError),
    "beyond-address-space": (BEYOND_ADDRESS_SPACE, "capacity overflow"),
    "product-wraps-to-zero": ((2**63, 2), "capacity overflow"),
    "product-just-below-2**64": ((2**32 + 1, 2**32 - 1), "capacity overflow"),
    "bytes-beyond-address-space": ((2**61, 1), "capacity overflow"),
}

# encode of an ndarray look-alike with the first two shapes is covered beside the other
# encode errors; here the remaining combinations.
CASES = [
    pytest.param(method, container, shape, outcome, id=f"{method}-{container}-{name}")
    for method in ("encode", "decode")
    for container in CONTAINERS
    for name, (shape, outcome) in SHAPES.items()
    if not (method == "encode" and container == "ndarray" and
            shape in (BEYOND_MEMORY, BEYOND_ADDRESS_SPACE))
]

FIT = object_table(["kk", "jj"], [1.0, 2.0], ["nan", "mm"])


@pytest.mark.parametrize("method, container, shape, outcome", CASES)
def test_huge_shape_is_refused_and_the_encoder_stays(capfd, method, container, shape, outcome):
    encoder = kodara.Encoder()
    encoder.encode(FIT)
    learned = summary(encoder.__getstate__())
    table = CONTAINERS[container](shape)
    references = sys.getrefcount(table)

    if outcome is MemoryError:
        with pytest.raises(MemoryError, match=f"^not enough memory to read a table of {shape[0]} rows and "
                                              f"{shape[1]} columns$"):
            getattr(encoder, method)(table)
    else:
        text = str(expect_fault(getattr(encoder, method), table))  # its traceback not kept
        assert text == outcome
        assert outcome in capfd.readouterr().err

    assert sys.getrefcount(table) == references
    assert summary(encoder.__getstate__()) == learned
    assert encoder.decode(np.zeros((1, 3))).tolist() == [["jj", 0.0, "mm"]]
    assert encoder.encode(object_table(["bb", "aa"]))[0].tolist() == [[1.0], [0.0]]
