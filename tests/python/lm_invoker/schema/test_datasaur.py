"""The Datasaur wire vocabulary and the JWE configuration record."""

import pytest

from ravu_inference.lm_invoker.schema.datasaur import (
    JWE_ENCRYPTION_KEY_SIZES,
    JWE_KEY_WRAP_KEY_SIZES,
    DatasaurJWEConfig,
    InputType,
    Key,
)

SECRET = "s3cr3t-value-never-shown"


def test_defaults():
    config = DatasaurJWEConfig(secret=SECRET)
    assert (config.claims, config.issuer, config.expires_in_seconds, config.alg, config.enc) == (
        {},
        "agentkit",
        3600,
        "dir",
        "A256GCM",
    )
    assert config.key_len == 32
    assert config.secret.get_secret_value() == SECRET
    assert DatasaurJWEConfig(secret=SECRET).claims is not config.claims


@pytest.mark.parametrize(
    "alg, enc, key_len",
    [("dir", enc, size) for enc, size in JWE_ENCRYPTION_KEY_SIZES.items()]
    + [(alg, "A256GCM", size) for alg, size in JWE_KEY_WRAP_KEY_SIZES.items()]
    + [("A192KW", "anything", 24)],  # the content algorithm is not checked for key wraps
)
def test_key_length_comes_from_the_algorithm_tables(alg, enc, key_len):
    assert DatasaurJWEConfig.model_validate({"secret": SECRET, "alg": alg, "enc": enc}).key_len == key_len


def test_tables_hold_the_sizes_of_the_standard():
    assert JWE_ENCRYPTION_KEY_SIZES == {
        "A128GCM": 16, "A192GCM": 24, "A256GCM": 32,
        "A128CBC-HS256": 32, "A192CBC-HS384": 48, "A256CBC-HS512": 64,
    }
    assert JWE_KEY_WRAP_KEY_SIZES == {
        "A128KW": 16, "A192KW": 24, "A256KW": 32,
        "A128GCMKW": 16, "A192GCMKW": 24, "A256GCMKW": 32,
    }


@pytest.mark.parametrize(
    "alg, enc",
    [("dir", "A128KW"), ("A256GCM", "A256GCM"), ("RSA-OAEP", "A256GCM"), ("a128kw", "A256GCM"),
     ("dir", "a256gcm")],
)
def test_unsupported_pairs_are_refused_naming_both(alg, enc):
    with pytest.raises(ValueError) as raised:
        DatasaurJWEConfig(secret=SECRET, alg=alg, enc=enc)
    assert f"Unsupported JWE configuration: alg={alg!r}, enc={enc!r}." in str(raised.value)
    assert SECRET not in str(raised.value)


@pytest.mark.parametrize(
    "fields, where",
    [
        ({}, "secret"),
        ({"secret": ""}, "`secret` must not be empty."),
        ({"secret": SECRET, "expires_in_seconds": 0}, "expires_in_seconds"),
        ({"secret": SECRET, "expires_in_seconds": -5}, "expires_in_seconds"),
        ({"secret": SECRET, "claims": ["not", "a", "mapping"]}, "claims"),
    ],
)
def test_invalid_records_are_refused_without_showing_the_secret(fields, where):
    with pytest.raises(ValueError) as raised:
        DatasaurJWEConfig.model_validate(fields)
    assert where in str(raised.value)
    assert SECRET not in str(raised.value)


def test_the_secret_is_masked_in_printed_forms():
    config = DatasaurJWEConfig(secret=SECRET, claims={"sub": "u1"})
    for text in (repr(config), str(config), str(config.model_dump())):
        assert SECRET not in text
    assert DatasaurJWEConfig(secret=SECRET, expires_in_seconds=1).key_len == 32


def test_wire_vocabulary():
    assert (Key.CONTEXTS, Key.API_KEY, Key.IAT, Key.ISS, Key.EXP, Key.USAGE) == (
        "contexts", "api_key", "iat", "iss", "exp", "usage",
    )
    assert InputType.URL == "url"
