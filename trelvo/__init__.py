"""Not the Python module trelvo: the source folder of libtrelvo, which Python
would otherwise import as an empty namespace package whenever the current
directory is the top of this tree.

Imported from here, it hands over to the built module (build/python on
PYTHONPATH) or the installed one (python3-trelvo) when either is on the path,
and otherwise fails with an ImportError that says what to put there.
"""
import importlib.machinery
import importlib.util
import os
import sys

_TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _the_module():
    """Where the built or installed trelvo is found on sys.path, leaving out
    the top of this tree (importlib's finding), or None."""
    elsewhere = [p for p in sys.path if os.path.abspath(p or os.curdir) != _TREE]
    found = importlib.machinery.PathFinder.find_spec(__name__, elsewhere)
    if found is None or found.origin is None or found.loader is None:
        return None  # not found, or only another namespace folder
    return found


_found = _the_module()
if _found is None:
    raise ImportError(
        "No module named 'trelvo' on the path: %s/trelvo is libtrelvo's source "
        "folder. Build the module (cmake --build build --target trelvo_python) and "
        "put its folder on the path (PYTHONPATH=%s/build/python), or install "
        "python3-trelvo." % (_TREE, _TREE), name=__name__)
_module = importlib.util.module_from_spec(_found)
sys.modules[__name__] = _module  # what `import trelvo` gives from now on
_found.loader.exec_module(_module)
