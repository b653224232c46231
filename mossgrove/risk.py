"""Risk: the measures computed over the package's data.

The PyXLL host loads this module at start-up.
"""
