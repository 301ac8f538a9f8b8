from types import SimpleNamespace

from ravu_inference.schema.enums import MessageRole


def message(role, *contents):
    # The formatters read only `role` and `contents`.
    return SimpleNamespace(role=MessageRole(role), contents=list(contents))
