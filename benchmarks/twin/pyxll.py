# mossgrove.pyxll in plain Python: the benchmark's twin of the compiled
# module, doing the same steps so that the two can be measured side by side.
#
# benchmarks/run.sh installs it into the benchmark's own environment as
# mossgrove_twin.pyxll, beside a hard link to the compiled package's
# ribbon/ribbon.xml, and compiles it to bytecode; it is never part of the
# mossgrove package.
#
# Its statements stand on the source lines that the compiled module's
# traceback entries report (14, 21, 23, 32, 35, 38, 39, 42). Like the
# compiled functions, these carry no annotations (the types are in
# mossgrove/pyxll.pyi), so the module body makes nothing but the two
# functions.
import os






def modules():
    """Returns the modules that PyXLL should load on startup."""
    return ["mossgrove.data", "mossgrove.optimize", "mossgrove.params", "mossgrove.plot", "mossgrove.risk"]








def ribbon():
    """Return the ribbon xml documents."""
    # The document lies in the folder ribbon beside this file.
    ribbon_file = os.path.join(os.path.dirname(__file__), "ribbon", "ribbon.xml")

    # Read afresh at every call; the with block closes the file.
    with open(ribbon_file) as fh:
        ribbon_xml = fh.read()

    # The path and the whole text.
    return ribbon_file, ribbon_xml
