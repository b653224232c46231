"""Parameters: the named inputs that the workbook functions share.

The PyXLL host loads this module at start-up.
"""
