import subprocess
import sys

import ravu_inference.utils as utils

EXPORTS = [
    "SizeUnit", "TraceValue", "base64_to_bytes", "build_google_auth_params", "build_openai_embedded_error",
    "build_openrouter_provider_config", "coerce_openai_status_code", "get_openai_model_id_path", "get_size",
    "is_valid_url", "load_langchain_model", "parse_model_data", "validate_os", "validate_trace_attributes",
]
MODULES = {
    "SizeUnit": "size", "TraceValue": "validation", "base64_to_bytes": "io_utils",
    "build_google_auth_params": "google", "build_openai_embedded_error": "openai",
    "build_openrouter_provider_config": "openrouter", "coerce_openai_status_code": "openai",
    "get_openai_model_id_path": "openai", "get_size": "size", "is_valid_url": "validation",
    "load_langchain_model": "langchain", "parse_model_data": "langchain", "validate_os": "validation",
    "validate_trace_attributes": "validation",
}


def test_exports_are_the_module_objects():
    assert utils.__all__ == EXPORTS
    for name, module in MODULES.items():
        assert getattr(utils, name) is getattr(sys.modules[f"ravu_inference.utils.{module}"], name)


def test_loading_stays_light():
    # The builder module, google-auth and langchain-core load only when first needed.
    code = (
        "import sys, ravu_inference.utils\n"
        "heavy = ['ravu_inference.utils.build_invoker', 'google.auth', 'langchain_core']\n"
        "print([m for m in heavy if m in sys.modules])\n"
        "from ravu_inference.utils.build_invoker import build_invoker, Key\n"
        "print('ravu_inference.utils.build_invoker' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split("\n")[:2] == ["[]", "True"]
