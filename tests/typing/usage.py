"""Checked by mypy, not run: what the stub promises users, and what it refuses."""

import pickle
from typing import assert_type

import numpy as np
import numpy.typing as npt
import pandas as pd

import kodara

encoder = kodara.Encoder()
assert_type(kodara.Encoder("label"), kodara.Encoder)
assert_type(kodara.Encoder(encoding=None), kodara.Encoder)

frame = pd.DataFrame({"city": ["Oslo", "Lima"], "n": [1.0, 2.0]})
assert_type(encoder.encode(frame), tuple[pd.DataFrame, list[int]])
assert_type(encoder.decode(frame), pd.DataFrame)

table = np.array([["x", 1.5], ["y", 2.5]], dtype=object)
codes, columns = encoder.encode(table)
assert_type(codes, npt.NDArray[np.float64])
assert_type(columns, list[int] | None)
assert_type(encoder.decode(codes), npt.NDArray[np.float64] | npt.NDArray[np.object_])

state = encoder.__getstate__()
assert_type(state, bytes)
encoder.__setstate__(state)
restored = pickle.loads(pickle.dumps(encoder))

# Each line below is an error the stub must report; an ignore that is not needed is itself
# an error under --warn-unused-ignores, so a stub that accepted any of them would fail.
kodara.Encoder("onehot")  # type: ignore[arg-type]
kodara.Encoder(encoding=1)  # type: ignore[arg-type]
encoder.encode([["x", 1.0]])  # type: ignore[call-overload]
encoder.decode("codes")  # type: ignore[call-overload]
encoder.encode()  # type: ignore[call-overload]
encoder.__setstate__("state")  # type: ignore[arg-type]
kodara.Decoder()  # type: ignore[attr-defined]
