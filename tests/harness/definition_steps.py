"""The module definition's create and exec steps, called in a child interpreter
through the interpreter's own calls for a definition and a spec
(PyModule_FromDefAndSpec2, PyModule_ExecDef): the test chooses the spec, and
the import system's own checks and caches stay out of the way."""

from __future__ import annotations

import ctypes
import importlib.util

# The C API version that a definition is made for (PYTHON_API_VERSION).
PYTHON_API_VERSION = 1013


class DefinitionSteps:
    def __init__(self) -> None:
        spec = importlib.util.find_spec("mossgrove.pyxll")
        assert spec is not None and spec.origin is not None
        self.spec = spec
        library = ctypes.PyDLL(spec.origin)
        library.PyInit_pyxll.restype = ctypes.c_void_p
        self.definition: int = library.PyInit_pyxll()
        api = ctypes.pythonapi
        api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
        api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        self._api = api

    def create(self, spec: object) -> object:
        return self._api.PyModule_FromDefAndSpec2(self.definition, spec, PYTHON_API_VERSION)

    def execute(self, module: object) -> int:
        return self._api.PyModule_ExecDef(module, self.definition)
