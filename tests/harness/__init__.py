"""The machinery that the test modules share, one module per concern:

- facts: the facts about mossgrove.pyxll (functions, source lines, strings,
  the wheel's files), each read once from where it is written;
- processes: fresh interpreters and programs, and the installed package;
- paths: the paths of modules() and ribbon() that the fault tests provoke;
- faults: the allocation-failure sweeps and leak hunts, run inside a child;
- trials: one way to run a sweep or a hunt of faults in a child, and the hunts'
  settings;
- judges: what the records of those trials must show;
- definition_steps: the module definition's create and exec steps, called
  directly;
- openers: the test opener, in place of the built-in open of import time;
- child_code: code of a child's script that several tests prepend.

A child interpreter finds the package with the tests' folder on sys.path
(processes.ENTRY_HELPERS puts it there). Nothing is imported here: a forked
trial must start from the state its parent prepared.
"""
