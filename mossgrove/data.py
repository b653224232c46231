"""Worksheet data: reading ranges into the package and writing results back.

The PyXLL host loads this module at start-up.
"""
