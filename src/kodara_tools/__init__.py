"""Tools around ``kodara.Encoder``: its learned maps as data, and codes for new tables.

Everything here uses only the encoder's public methods and its documented byte layout.
"""

from ._maps import encoder_from_maps, learned_maps
from ._transform import transform

__all__ = ["encoder_from_maps", "learned_maps", "transform"]
