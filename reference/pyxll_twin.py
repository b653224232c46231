# The plain-Python twin of mossgrove.pyxll: never installed with the package.
# The differential tests run it beside the module, and benchmarks/run.sh
# stages it as the plain-Python module the benchmark measures against. Each
# statement stands at the source line that the compiled module reports in
# its traceback entries, so the two tracebacks compare line by line.
# Like the module, the twin has no docstring. The harness loads it with the
# __file__ of its choosing and compiles it under this file's path.
#
# Lines 14, 21, 23, 32, 35, 38, 39 and 42 are the module's statements; keep
# every other line free of code so that those numbers stay put.
#
#
#
import os
#
#
#
#
#
#
def modules():
    """Returns the modules that PyXLL should load on startup."""
    return ["mossgrove.data", "mossgrove.optimize", "mossgrove.params", "mossgrove.plot", "mossgrove.risk"]
#
#
#
#
#
#
#
#
def ribbon():
    """Return the ribbon xml documents."""
    #
    ribbon_file = os.path.join(os.path.dirname(__file__), "ribbon", "ribbon.xml")
    #
    #
    with open(ribbon_file) as fh:
        ribbon_xml = fh.read()
    #
    #
    return ribbon_file, ribbon_xml
