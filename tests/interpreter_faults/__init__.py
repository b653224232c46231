"""Reproductions of the interpreter's own faults and quirks, in plain Python
without mossgrove, each a script that prints its findings as one line of JSON
(tests/test_interpreter_faults.py runs them under each interpreter)."""
