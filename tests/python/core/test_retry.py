import pytest

from ravu_core.retry import RetryConfig


def translator(error):
    return error


def test_retry_config_defaults_mapping_and_copy():
    config = RetryConfig(timeout=30.0)
    assert config.timeout == 30.0 and config.max_retries == 0 and config.error_translators == []
    assert RetryConfig().timeout is None
    validated = RetryConfig.model_validate({"timeout": 5, "max_retries": 2})
    assert (validated.timeout, validated.max_retries) == (5.0, 2)
    copy = config.model_copy(update={"error_translators": [*config.error_translators, translator]})
    assert copy.error_translators == [translator] and config.error_translators == []
    assert copy.timeout == 30.0


@pytest.mark.parametrize("bad", [{"timeout": -1}, {"max_retries": -1}, {"base_delay": -0.1},
                                 {"timeout": "soon"}])
def test_retry_config_rejects_bad_values(bad):
    with pytest.raises(ValueError):
        RetryConfig.model_validate(bad)
