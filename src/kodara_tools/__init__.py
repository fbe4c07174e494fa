"""Tools around ``kodara.Encoder``: its learned maps as data, codes for new tables, and
exact fits of a table in pieces or as a stream of batches.

Everything here uses only the encoder's public methods and its documented byte layout.
"""

from importlib.metadata import PackageNotFoundError, version

from ._maps import encoder_from_maps, learned_maps
from ._partial import PartialFit, fit_batches, merge, partial_fit, transform_batches
from ._transform import transform
from ._unknown import UnknownCategoryError, UnknownTexts, unknown_texts

# The installed distribution's version: kodara itself carries none, so that its
# module keeps the one attribute it has. A copy of the sources run without an
# install (the sanitized build's) has no metadata to read.
try:
    __version__ = version("kodara")
except PackageNotFoundError:
    __version__ = "0+unknown"
del PackageNotFoundError, version

__all__ = ["PartialFit", "UnknownCategoryError", "UnknownTexts", "encoder_from_maps", "fit_batches", "learned_maps",
           "merge", "partial_fit", "transform", "transform_batches", "unknown_texts"]
