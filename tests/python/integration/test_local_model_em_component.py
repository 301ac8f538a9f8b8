"""An EMComponent ranking texts through the OpenAI embedding invoker on the real local
model's /v1/embeddings, its name on the embedding spans."""

import math

from ravu_core import main
from ravu_inference.component import EMComponent

TEXTS = ["The cat sleeps on the sofa.", "Stock markets fell sharply today.", "A kitten naps on the couch."]


class Ranker(EMComponent):
    @main
    async def rank(self, query, texts):
        reference = await self._invoke_em(query, trace_attributes={"request": "r1"})
        candidates = await self._invoke_em(texts)
        scores = self._calculate_similarities(reference, candidates)
        return sorted(zip(scores, texts), key=lambda pair: pair[0], reverse=True)


async def test_component_ranks_texts_by_cosine(local_server, span_exporter):
    span_exporter.clear()
    ranker = Ranker.from_config(f"openai/{local_server.base_url}:{local_server.model}", local_server.api_key)
    ranked = await ranker.run(query=TEXTS[1], texts=TEXTS)
    await ranker.em_invoker.release_resources()

    assert sorted(text for _, text in ranked) == sorted(TEXTS)
    scores = [score for score, _ in ranked]
    assert all(isinstance(s, float) and math.isfinite(s) and -1.0001 <= s <= 1.0001 for s in scores)
    # The query is one of the texts: it ranks first, with its own vector.
    assert ranked[0][1] == TEXTS[1] and abs(scores[0] - 1.0) < 1e-3 and scores[1] < scores[0]

    spans = [s for s in span_exporter.get_finished_spans() if s.name == f"embeddings {local_server.model}"]
    assert [dict(s.attributes).get("ravu.component.name") for s in spans] == ["Ranker", "Ranker"]
    assert dict(spans[0].attributes).get("request") == "r1"
