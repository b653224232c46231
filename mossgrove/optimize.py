"""Optimisation: the solvers that the workbook functions call.

The PyXLL host loads this module at start-up.
"""
