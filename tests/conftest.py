"""Test-wide settings: property tests draw the same examples on every run, so a
failure seen once is seen again, and nothing is stored between runs."""

from hypothesis import settings

settings.register_profile("kodara", derandomize=True, database=None, deadline=None)
settings.load_profile("kodara")
