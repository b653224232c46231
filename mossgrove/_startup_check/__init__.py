"""The PyXLL host's start-up, run without Excel: ``python -m mossgrove``.

Does what the host does at Excel's start-up: runs the host's load of the
built module in a child process first, where a crash or a hang cannot take
the check with it; finds the installed distribution's ``pyxll`` entry points
and loads them, calls ``modules()`` and imports every module it names, calls
``ribbon()``. Then it checks what Excel
would make of the result: the document is ASCII with no byte-order mark,
well-formed, its root is ``customUI`` in one of Office's two customUI
namespaces, Office's customUI schema takes it, and the callbacks and images
that it names are there; on Windows, the built module needs no DLL that
Excel's process would not find.
Each step is timed and its line shown as it ends; the report ends with a
verdict line.

What the host does with a failure, which the verdict says: a module whose
import fails is reported and the host goes on with the other modules and the
ribbon, so Excel starts without that module; a document that Office cannot
read is dropped whole, so Excel starts without the ribbon; entry points that
do not load, or a ``modules()`` that fails, leave mossgrove out altogether;
a callback or an image that is not there leaves the ribbon shown and that
control failing when it is used.

Exit status: 0 when the host starts all of mossgrove; 1 on any failure,
including a failure of the check itself; 2 for bad arguments; 3 when only
callbacks or images of the ribbon are missing; 130 when interrupted.

The modules of the check:

- ``cli``: the arguments, the run, the exit status;
- ``host_startup``: the steps of the host's start-up, gathered into the report;
- ``host_load``: the host's load of the built module, in a child process;
- ``steps``: one step run as the host runs it, its failure made a finding;
- ``report``: the findings, the records of modules and times, the verdict;
- ``progress``: the text report, a line as each step ends;
- ``ribbon_document`` and ``customui_schema``: the ribbon document, as the
  host and Office read it, and Office's customUI schema as data;
- ``ribbon_names``: the callbacks and images that the document names, looked
  up as the host looks them up;
- ``dlls`` and ``pe``: the built module's DLLs, from its PE import tables;
- ``environment``: where the check runs: Requires-Python, the install
  command, a shadowing checkout.

Standard library only: the host's Python may hold nothing else. Nothing in the
package imports this package; only ``python -m mossgrove`` and the console
script ``mossgrove-check`` do.
"""

from .cli import main

__all__ = ["main"]
