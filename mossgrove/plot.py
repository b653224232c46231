"""Plotting: charts drawn from worksheet data.

The PyXLL host loads this module at start-up.
"""
