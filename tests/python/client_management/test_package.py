import importlib
import subprocess
import sys

import ravu_inference.client_management as client_management
import ravu_inference.schema as schema

SURFACE = {
    "client_manager": ["ClientManager", "ManagedClient"],
    "hooked_client": ["HookedClient", "TeardownHook", "async_aclose_hook", "async_close_hook",
                      "noop_hook", "resolve_default_teardown_hook", "sync_close_hook"],
    "persistent_client_mixin": ["PersistentClientMixin"],
}


def test_client_management_exports_the_module_objects_in_order():
    assert client_management.__all__ == [
        "ClientManager", "HookedClient", "ManagedClient", "PersistentClientMixin", "TeardownHook",
        "async_aclose_hook", "async_close_hook", "noop_hook", "resolve_default_teardown_hook",
        "sync_close_hook",
    ]
    for module, names in SURFACE.items():
        defining = importlib.import_module(f"ravu_inference.client_management.{module}")
        for name in names:
            assert getattr(client_management, name) is getattr(defining, name)


def test_schema_reexports_the_configuration_records():
    import ravu_inference.schema.config as config

    names = ["AutoUploadConfig", "ClientConfig", "PromptSelectionConfig", "ThinkingConfig",
             "TruncationConfig"]
    for name in names:
        assert name in schema.__all__ and getattr(schema, name) is getattr(config, name)
    assert schema.__all__.index("AutoUploadConfig") < schema.__all__.index("ClientConfig")
    assert config.ClientConfig.model_fields["manager"].annotation.__args__[0] is \
        client_management.ClientManager


def test_registry_module_is_loaded_only_on_demand():
    code = (
        "import sys, ravu_inference;"
        "name = 'ravu_inference.client_management.registry';"
        "print(name in sys.modules);"
        "import ravu_inference.client_management.registry as r;"
        "print([n for n in vars(r) if not n.startswith('__')])"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "[]"]
