"""Exceptions that carry a given qualified class name, as a provider library raises them."""


def error_class(qualified_name, base=Exception):
    """A new exception class whose `module.Name` is `qualified_name`."""
    module, _, name = qualified_name.rpartition(".")
    return type(name, (base,), {"__module__": module})


def fabricate(qualified_name, text="", /, **attrs):
    """An instance of `error_class(qualified_name)` with `attrs` set on it."""
    error = error_class(qualified_name)(text)
    for key, value in attrs.items():
        setattr(error, key, value)
    return error


class Response:
    """The shape of an HTTP response as the strategies read it."""

    def __init__(self, status_code, headers=None):
        self.status_code = status_code
        self.headers = headers or {}
