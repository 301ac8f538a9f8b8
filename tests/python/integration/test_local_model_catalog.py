"""A request processor catalog loaded from CSV, answering one query on the local model."""

from ravu_inference.catalog import LMRequestProcessorCatalog
from ravu_inference.schema import LMOutput


async def test_catalog_processor_answers_a_query(local_server, tmp_path, monkeypatch):
    monkeypatch.setenv("CATALOG_LOCAL_URL", local_server.base_url)
    monkeypatch.setenv("CATALOG_LOCAL_MODEL", local_server.model)
    monkeypatch.setenv("CATALOG_LOCAL_KEY", local_server.api_key)
    path = tmp_path / "processors.csv"
    path.write_text(
        "name,model_id,credentials,config,system_template,user_template,prompt_builder_kwargs\n"
        "answer,openai-chat-completions/${CATALOG_LOCAL_URL}:${CATALOG_LOCAL_MODEL},env:CATALOG_LOCAL_KEY,"
        '"{""default_hyperparameters"": {""max_tokens"": 16}}",Answer in one short sentence.,{query},\n',
        encoding="utf-8")
    catalog = LMRequestProcessorCatalog.from_csv(path)
    assert local_server.api_key not in repr(catalog)
    out = await catalog.answer.process(query="Name a colour.")
    assert isinstance(out, LMOutput) and out.text.strip()
    assert 0 < out.token_usage.output_tokens <= 16
