"""Mossgrove for Excel.

The PyXLL host imports ``mossgrove.pyxll`` at Excel's start-up, loads the
modules that ``mossgrove.pyxll.modules()`` names and shows the ribbon that
``mossgrove.pyxll.ribbon()`` hands it.
"""
