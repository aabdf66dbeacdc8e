"""The pickle fixture generators of tests/fixtures/pickle/make_fixtures.py, loaded without leaving
their stand-in modules (torch, torch._utils, sklearn...) in sys.modules: other tests look for the
real packages there. `stand_ins()` puts them back while a fixture is pickled."""

import contextlib
import pathlib
import runpy
import sys
import types

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "pickle"


def _load():
    before = dict(sys.modules)
    module = types.SimpleNamespace(**runpy.run_path(str(FIXTURES / "make_fixtures.py"), run_name="make_pickle_fixtures"))
    added = {name: mod for name, mod in sys.modules.items() if name not in before or before[name] is not mod}
    # Stand-ins are bare module objects that no loader made; real packages the generators import
    # (numpy, joblib) stay loaded.
    fakes = {name: mod for name, mod in added.items() if getattr(mod, "__loader__", None) is None}
    for name in fakes:
        if name in before:
            sys.modules[name] = before[name]
        else:
            del sys.modules[name]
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
