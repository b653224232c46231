"""Code of a child's script that several tests share, as source to prepend."""

from __future__ import annotations


def clash_once(name: str) -> str:
    """class ClashOnce: a dictionary key with the hash of name whose comparison
    raises ArithmeticError once after ClashOnce.armed is set, and otherwise
    records what it was compared with and is equal to nothing."""
    return f"""
class ClashOnce:
    armed = False
    compared_with = []
    def __hash__(self):
        return hash({name!r})
    def __eq__(self, other):
        if ClashOnce.armed:
            ClashOnce.armed = False
            raise ArithmeticError("first comparison")
        ClashOnce.compared_with.append(repr(other))
        return False
"""


# module: a module object of mossgrove.pyxll's file under the spec name
# alias.pyxll, made and not yet executed (spec.loader.exec_module runs it).
ALIAS_MODULE = """
import importlib.util
origin = importlib.util.find_spec("mossgrove.pyxll").origin
spec = importlib.util.spec_from_file_location("alias.pyxll", origin)
module = importlib.util.module_from_spec(spec)
"""
