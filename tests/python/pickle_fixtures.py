"""The pickle fixture generators of tests/fixtures/pickle/make_fixtures.py, loaded without leaving
their stand-in modules (torch, torch._utils, sklearn...) in sys.modules: other tests look for the
real packages there. `stand_ins()` puts them back while a fixture is pickled."""

import contextlib
import importlib.util
import pathlib
import sys

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "pickle"


def _load():
    before = dict(sys.modules)
    spec = importlib.util.spec_from_file_location("make_pickle_fixtures", FIXTURES / "make_fixtures.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    added = {name: mod for name, mod in sys.modules.items() if name not in before or before[name] is not mod}
    for name in added:
        if name in before:
            sys.modules[name] = before[name]
        else:
            del sys.modules[name]
    # joblib and numpy stay: they are real packages the generators import.
    fakes = {name: mod for name, mod in added.items() if getattr(mod, "__file__", None) is None}
    return module, fakes


make_fixtures, _STAND_INS = _load()


@contextlib.contextmanager
def stand_ins():
    saved = {name: sys.modules.get(name) for name in _STAND_INS}
    sys.modules.update(_STAND_INS)
    try:
        yield make_fixtures
    finally:
        for name, mod in saved.items():
            if mod is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = mod


argument_text = make_fixtures.argument_text
