"""A first look at kodara: encode the text columns of a table and decode them back."""

import kodara

encoder = kodara.Encoder()
print("kodara", kodara.__all__, encoder)
try:
    import pandas as pd

    frame = pd.DataFrame({"city": ["Oslo", "Lima", "Oslo", "nan"], "n": [1.0, 2.0, 3.0, 4.0]})
    codes, text_columns = encoder.encode(frame)
    print(codes)
    print("text columns:", text_columns)
    print(encoder.decode(codes))
except NotImplementedError as error:
    print("not yet:", error)
