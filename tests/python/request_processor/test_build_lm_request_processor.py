import logging

import pytest

import ravu_inference.request_processor as package
from ravu_inference.request_processor import LMRequestProcessor, build_lm_request_processor


def test_package_surface():
    assert package.__all__ == ["LMInvokerCascade", "LMRequestProcessor", "UsesLM", "build_lm_request_processor"]
    assert not hasattr(package, "FallbackLMRequestProcessor")


@pytest.mark.parametrize("system, user, options, keys",
                         [("About {topic}.", "", None, {"topic"}), ("", "{q}", {}, {"q"}),
                          ("S {a}", "U {b}", {"key_defaults": {"b": "x"}}, {"a", "b"})])
def test_builds_a_plain_processor(monkeypatch, system, user, options, keys):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-env")
    processor = build_lm_request_processor("openai/gpt-5", None, {"default_hyperparameters": {"seed": 1}},
                                           system, user, options)
    assert type(processor) is LMRequestProcessor and processor._trace_component_name is None
    assert processor.prompt_builder.prompt_key_set == keys
    assert processor.lm_invoker.model_name == "gpt-5" and processor.lm_invoker.default_config == {"seed": 1}


def test_keyword_arguments_and_credentials(caplog):
    caplog.set_level(logging.INFO)
    processor = build_lm_request_processor(model_id="openai/gpt-5", credentials="sk-secret-arg", config=None,
                                           system_template="", user_template="{q}", prompt_builder_kwargs=None)
    assert processor.lm_invoker.client_kwargs["api_key"] == "sk-secret-arg"
    assert "sk-secret-arg" not in caplog.text


@pytest.mark.parametrize("kwargs, error, text", [
    ({}, ValueError, "At least one of `system_template` or `user_template` must be provided."),
    ({"user_template": "{q}", "prompt_builder_kwargs": {"bogus": 1}}, TypeError, "bogus"),
    ({"user_template": "{q}", "prompt_builder_kwargs": {"user_template": "x"}}, TypeError, "user_template"),
])
def test_prompt_errors_come_before_the_invoker(caplog, kwargs, error, text):
    caplog.set_level(logging.INFO)
    with pytest.raises(error, match=text):
        build_lm_request_processor("no-provider-id", **kwargs)
    assert "Building" not in caplog.text
