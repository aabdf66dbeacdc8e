"""Checks that every native validator's tests make the same way: an error with its exact text, and
a result object whose attributes cannot be set."""

import pytest


def assert_raises_exactly(call, error, message):
    """`call()` raises `error` (or a subclass) whose text is `message`, to the letter."""
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message


def assert_read_only_result(result, class_name, attributes, doc):
    """Setting any of `attributes` raises AttributeError; the class carries `doc` and keeps the
    default repr, which names it vesquor._native.`class_name`."""
    for name in attributes:
        with pytest.raises(AttributeError):
            setattr(result, name, None)
    assert type(result).__doc__ == doc
    assert repr(result).startswith(f"<vesquor._native.{class_name} object at ")
