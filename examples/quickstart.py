"""A first look at kodara: encode the text columns of a table, decode them back, pickle the encoder."""

import pickle

import numpy as np
import pandas as pd

import kodara

frame = pd.DataFrame({
    "city": ["Oslo", "Lima", "Oslo", "nan", "Accra"],
    "visits": [3.0, 1.0, 4.0, 1.0, 5.0],
    "tier": ["b", "a", "b", "<NA>", "a"],
})
print("input:")
print(frame, end="\n\n")

encoder = kodara.Encoder()
codes, text_columns = encoder.encode(frame)
print(f"codes (text columns at positions {text_columns}; 'nan' and '<NA>' are missing):")
print(codes, end="\n\n")

restored = pickle.loads(pickle.dumps(encoder))
print("decoded by a pickled copy of the encoder:")
print(restored.decode(codes), end="\n\n")

table = np.array([["x", 1.5], ["y", 2.5], ["x", np.nan]], dtype=object)
array_codes, array_text_columns = kodara.Encoder().encode(table)
print(f"an object array, text columns {array_text_columns}:")
print(array_codes)
