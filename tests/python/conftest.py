import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes more than a few seconds; runs in CI all the same")
    config.addinivalue_line("markers", "wheel: checks the repaired wheel (scripts/wheel) and the libraries it carries")
    config.addinivalue_line("markers", "servers: starts servers as processes of their own (an object store, a Dask cluster); not run under the sanitizers, whose preloaded runtime those processes would inherit")
    config.addinivalue_line("markers", "once: checks the repository rather than the interpreter; runs under one interpreter only")


@pytest.fixture(scope="session")
def native():
    from vesquor import _native

    return _native


@pytest.fixture(scope="session")
def engine():
    """The test-only module that reaches the engine with arbitrary pattern tables."""
    import _vesquor_testing

    return _vesquor_testing
