"""The paths of modules() and ribbon() that the fault tests drive: how each is
provoked (a configuration that harness/faults.py applies in the child)
and what it gives when nothing fails."""

from __future__ import annotations

import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from harness.facts import (
    MODULE_NAMES,
    MODULES_RETURN_LINE,
    READ_LINE,
    RIBBON_FILE_LINE,
    RIBBON_RETURN_LINE,
    WITH_OPEN_LINE,
)

# The error that opening a directory gives: Windows reports it as a denied access.
DIRECTORY_OPEN_ERROR = PermissionError if sys.platform == "win32" else IsADirectoryError

# The line lists that a MemoryError raised on the way to a statement may carry.
RIBBON_BEFORE_OPEN = [[RIBBON_FILE_LINE]]
RIBBON_UP_TO_OPEN = [[RIBBON_FILE_LINE], [WITH_OPEN_LINE]]
RIBBON_UP_TO_BLOCK = [[RIBBON_FILE_LINE], [WITH_OPEN_LINE], [WITH_OPEN_LINE, READ_LINE]]
RIBBON_WHOLE = [
    [RIBBON_FILE_LINE],
    [WITH_OPEN_LINE],
    [WITH_OPEN_LINE, READ_LINE],
    [RIBBON_RETURN_LINE],
]


@dataclass(frozen=True)
class Path_:
    """One path of an entry point: how to provoke it, what it gives without a
    fault, and the line lists that a MemoryError raised on its way may carry."""

    config: dict[str, Any]
    raises: str | None
    message: str | None
    lines: list[int]
    memory_lines: list[list[int]]
    function: str = "ribbon"
    result: list[Any] | None = field(default=None)
    # The path's callee is in the test-only module _pyxll_test_hooks.
    needs_hooks: bool = False

    def harness_config(self, hooks_dir: Path | None) -> dict[str, Any]:
        """The configuration for harness/faults.py, with the folder of the test hooks
        where the path needs them."""
        if not self.needs_hooks:
            return self.config
        assert hooks_dir is not None, "the path needs the test hooks' folder"
        return {**self.config, "hooks_dir": str(hooks_dir)}


UNBOUND = "local variable 'ribbon_xml' referenced before assignment"
OPENER = {"document": "text"}

PATHS = {
    "ribbon-success": Path_({}, None, None, [], RIBBON_WHOLE),
    "ribbon-success-through-a-test-opener": Path_(
        {**OPENER, "opener": {}}, None, None, [], RIBBON_WHOLE
    ),
    "os-deleted": Path_(
        {"globals": "delete os"},
        "NameError",
        "name 'os' is not defined",
        [RIBBON_FILE_LINE],
        RIBBON_BEFORE_OPEN,
    ),
    "os-without-path": Path_(
        {"globals": "os is text"},
        "AttributeError",
        "'str' object has no attribute 'path'",
        [RIBBON_FILE_LINE],
        RIBBON_BEFORE_OPEN,
    ),
    "file-deleted": Path_(
        {"globals": "delete __file__"},
        "NameError",
        "name '__file__' is not defined",
        [RIBBON_FILE_LINE],
        RIBBON_BEFORE_OPEN,
    ),
    "file-none": Path_(
        {"globals": "__file__ is None"},
        "TypeError",
        "expected str, bytes or os.PathLike object, not NoneType",
        [RIBBON_FILE_LINE],
        RIBBON_BEFORE_OPEN,
    ),
    "document-missing": Path_(
        {"document": "missing"}, "FileNotFoundError", None, [WITH_OPEN_LINE], RIBBON_UP_TO_OPEN
    ),
    "document-is-a-directory": Path_(
        {"document": "directory"},
        DIRECTORY_OPEN_ERROR.__name__,
        None,
        [WITH_OPEN_LINE],
        RIBBON_UP_TO_OPEN,
    ),
    "no-exit-method": Path_(
        {**OPENER, "opener": {"without": "__exit__"}},
        "AttributeError",
        "__exit__",
        [WITH_OPEN_LINE],
        RIBBON_UP_TO_OPEN,
    ),
    "no-enter-method": Path_(
        {**OPENER, "opener": {"without": "__enter__"}},
        "AttributeError",
        "__enter__",
        [WITH_OPEN_LINE],
        RIBBON_UP_TO_OPEN,
    ),
    "enter-raises": Path_(
        {**OPENER, "opener": {"enter_raises": True}},
        "ScenarioError",
        "raised by __enter__",
        [WITH_OPEN_LINE],
        RIBBON_UP_TO_OPEN,
    ),
    "undecodable-document": Path_(
        {"document": "undecodable"},
        "UnicodeDecodeError",
        "'utf-8' codec can't decode byte 0xff in position 10: invalid start byte",
        [WITH_OPEN_LINE, READ_LINE],
        RIBBON_UP_TO_BLOCK,
    ),
    "no-read-method": Path_(
        {**OPENER, "opener": {"enter_returns_readless": True}},
        "AttributeError",
        "'Readless' object has no attribute 'read'",
        [WITH_OPEN_LINE, READ_LINE],
        RIBBON_UP_TO_BLOCK,
    ),
    "exit-suppresses": Path_(
        {"document": "undecodable", "opener": {"exit_returns": "true"}},
        "UnboundLocalError",
        UNBOUND,
        [RIBBON_RETURN_LINE],
        RIBBON_WHOLE,
    ),
    "exit-suppresses-with-a-truthy-value": Path_(
        {"document": "undecodable", "opener": {"exit_returns": "truthy"}},
        "UnboundLocalError",
        UNBOUND,
        [RIBBON_RETURN_LINE],
        RIBBON_WHOLE,
    ),
    "exit-raises-in-the-exception-branch": Path_(
        {"document": "undecodable", "opener": {"exit_raises": True}},
        "ScenarioError",
        "raised by __exit__",
        [WITH_OPEN_LINE],
        RIBBON_UP_TO_BLOCK,
    ),
    "exit-result-truth-test-raises": Path_(
        {"document": "undecodable", "opener": {"exit_returns": "untestable"}},
        "ScenarioError",
        "raised by __bool__",
        [WITH_OPEN_LINE],
        RIBBON_UP_TO_BLOCK,
    ),
    # A read that returns a value with an exception set: the value is dropped and
    # the callee's exception leaves the block.
    "read-returns-a-result-with-an-error-set": Path_(
        {**OPENER, "opener": {"read": "result_with_error"}},
        "ValueError",
        "set together with a result",
        [WITH_OPEN_LINE, READ_LINE],
        RIBBON_UP_TO_BLOCK,
        needs_hooks=True,
    ),
    "exit-raises-at-the-normal-end": Path_(
        {**OPENER, "opener": {"exit_raises": True}},
        "ScenarioError",
        "raised by __exit__",
        [WITH_OPEN_LINE],
        RIBBON_UP_TO_BLOCK,
    ),
    "ribbon-positional-argument": Path_(
        {"arguments": "positional"}, "TypeError", "ribbon() takes no arguments (1 given)", [], [[]]
    ),
    "ribbon-keyword-argument": Path_(
        {"arguments": "keyword"}, "TypeError", "ribbon() takes no keyword arguments", [], [[]]
    ),
    "modules-success": Path_(
        {"function": "modules"}, None, None, [], [[MODULES_RETURN_LINE]], "modules", MODULE_NAMES
    ),
    "modules-positional-argument": Path_(
        {"function": "modules", "arguments": "positional"},
        "TypeError",
        "modules() takes no arguments (1 given)",
        [],
        [[]],
        "modules",
    ),
    # What pickle and copy call on the function, then copy and deepcopy.
    "ribbon-reduce-and-copy": Path_(
        {"operation": "reduce and copy"}, None, None, [], [[]], result=["ribbon", True, True]
    ),
    # functools.update_wrapper's writes, read back, then undone.
    "ribbon-attribute-writes": Path_(
        {"operation": "write attributes"},
        None,
        None,
        [],
        [[]],
        result=[
            "renamed",
            "Outer.renamed",
            "elsewhere",
            "another text",
            {"return": "str"},
            None,
            {},
        ],
    ),
    "modules-keyword-argument": Path_(
        {"function": "modules", "arguments": "keyword"},
        "TypeError",
        "modules() takes no keyword arguments",
        [],
        [[]],
        "modules",
    ),
}

# The leak hunts' paths besides those of the entry points: the exec step that
# fails at its first line, and the import after leaving the module table.
FAILING_EXEC = "failing-exec-step"
REIMPORT = "import-after-leaving-the-module-table"
LEAK_PATHS = [*PATHS, FAILING_EXEC, REIMPORT]
