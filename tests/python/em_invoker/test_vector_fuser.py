import math
import sys

import pytest

import ravu_inference.em_invoker.vector_fuser as package
from ravu_inference.em_invoker.vector_fuser import AverageVectorFuser, SumVectorFuser, build_vector_fuser
from ravu_inference.em_invoker.vector_fuser.build_vector_fuser import VECTOR_FUSER_TYPE_MAP
from ravu_inference.em_invoker.vector_fuser.vector_fuser import BaseVectorFuser
from ravu_inference.schema import VectorFuserType

FUSERS = [AverageVectorFuser, SumVectorFuser]


def test_package_surface():
    assert package.__all__ == ["AverageVectorFuser", "SumVectorFuser", "build_vector_fuser"]
    assert callable(package.build_vector_fuser)
    module = sys.modules["ravu_inference.em_invoker.vector_fuser.build_vector_fuser"]
    assert module.build_vector_fuser is build_vector_fuser
    assert list(VECTOR_FUSER_TYPE_MAP.items()) == [
        (VectorFuserType.AVERAGE, AverageVectorFuser), (VectorFuserType.SUM, SumVectorFuser)]
    assert not hasattr(package, "BaseVectorFuser")
    with pytest.raises(TypeError):
        BaseVectorFuser()


@pytest.mark.parametrize("cls", FUSERS)
@pytest.mark.parametrize("vectors, error, message", [
    ([], ValueError, "Vectors cannot be empty."),
    (None, ValueError, "Vectors cannot be empty."),
    ([[]], ValueError, "Vectors cannot be empty."),
    ([[], [1.0]], ValueError, "Vectors cannot be empty."),
    ([[1.0], []], ValueError, "All vectors must have the same dimension."),
    ([[1.0, 2.0], [1.0]], ValueError, "All vectors must have the same dimension."),
    ([[1.0, 2.0], (1.0, 2.0)], ValueError, "All vectors must have the same dimension."),
    ([(1.0, 2.0)], ValueError, "All vectors must have the same dimension."),
    # The dimension check covers every vector before any element is examined.
    ([["x"], [1.0, 2.0]], ValueError, "All vectors must have the same dimension."),
    ([[1.0, "x"]], TypeError, "Vector contains non-numeric element: 'x'."),
    ([[1, 2], [3, True]], TypeError, "Vector contains non-numeric element: True."),
    ([[False]], TypeError, "Vector contains non-numeric element: False."),
    ([[None, "x"]], TypeError, "Vector contains non-numeric element: None."),
    ([[[1.0]]], TypeError, "Vector contains non-numeric element: [1.0]."),
])
async def test_input_checks_in_order(cls, vectors, error, message):
    fusion = cls().fuse(vectors)  # nothing is checked before the await
    with pytest.raises(error) as info:
        await fusion
    assert str(info.value) == message


@pytest.mark.parametrize("cls, vectors, expected, kinds", [
    (AverageVectorFuser, [[1, 2], [3, 4]], [2.0, 3.0], float),
    (AverageVectorFuser, [[1, 2]], [1.0, 2.0], float),
    (AverageVectorFuser, [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]], [0.3, 0.4], float),
    (SumVectorFuser, [[1, 2], [3, 4]], [4, 6], int),
    (SumVectorFuser, [[1, 2]], [1, 2], int),
    (SumVectorFuser, [[1.5, 2], [3, 4]], [4.5, 6.0], float),
    # Integers beyond a machine word stay exact.
    (SumVectorFuser, [[2**63 - 1, -1], [2**63 - 1, 1], [2, 0]], [2**64, 0], int),
    (SumVectorFuser, [[10**30], [1]], [10**30 + 1], int),
])
async def test_fusion_results(cls, vectors, expected, kinds):
    given = [list(v) for v in vectors]
    result = await cls().fuse(given)
    assert result == pytest.approx(expected) and result == pytest.approx(expected, rel=1e-15)
    assert all(type(x) is kinds for x in result)
    assert given == vectors and all(result is not v for v in given)
    if kinds is int:
        assert result == expected


@pytest.mark.parametrize("weights, vectors, expected", [
    ([0.7, 0.3], [[1.0, 0.0], [0.0, 1.0]], [0.7, 0.3]),
    ([7, 3], [[1.0, 0.0], [0.0, 1.0]], [0.7, 0.3]),
    ([1, 1, 2], [[1, 1], [3, 3], [0, 4]], [1.0, 3.0]),
    ([2.0, -1.0], [[1.0, 1.0], [1.0, 3.0]], [1.0, -1.0]),
    (None, [[1.0, 3.0], [3.0, 5.0]], [2.0, 4.0]),
])
async def test_weighted_mean_is_normalised(weights, vectors, expected):
    fuser = AverageVectorFuser(weights)
    assert fuser.weights is weights
    assert await fuser.fuse(vectors) == pytest.approx(expected)


@pytest.mark.parametrize("weights, vectors, error, message", [
    ([1.0], [[1.0], [2.0]], ValueError, "Number of weights (1) must match number of vectors (2)."),
    ([], [[1.0], [2.0]], ValueError, "Number of weights (0) must match number of vectors (2)."),
    # The list checks come first.
    ([1.0], [], ValueError, "Vectors cannot be empty."),
    ([1.0, 2.0], [[1.0], ["x"]], TypeError, "Vector contains non-numeric element: 'x'."),
    ([1.0, "a"], [[1.0], [2.0]], TypeError, "Weight contains non-numeric element: 'a'."),
    ([True, 1.0], [[1.0], [2.0]], TypeError, "Weight contains non-numeric element: True."),
    ([1.0, math.inf], [[1.0], [2.0]], ValueError, "Weights must be finite."),
    ([math.nan, 1.0], [[1.0], [2.0]], ValueError, "Weights must be finite."),
    ([1.0, -1.0], [[1.0], [2.0]], ValueError, "The weights must not sum to zero."),
])
async def test_weight_checks(weights, vectors, error, message):
    with pytest.raises(error) as info:
        await AverageVectorFuser(weights=weights).fuse(vectors)
    assert str(info.value) == message


@pytest.mark.parametrize("type_, kwargs, cls, weights", [
    ("average", {}, AverageVectorFuser, None),
    (VectorFuserType.AVERAGE, {}, AverageVectorFuser, None),
    ("average", {"weights": [0.7, 0.3]}, AverageVectorFuser, [0.7, 0.3]),
    ("sum", {}, SumVectorFuser, None),
    (VectorFuserType.SUM, {}, SumVectorFuser, None),
])
def test_build_vector_fuser(type_, kwargs, cls, weights):
    fuser = build_vector_fuser(type_, **kwargs)
    assert type(fuser) is cls
    assert getattr(fuser, "weights", None) == weights
    assert build_vector_fuser(type_, **kwargs) is not fuser


@pytest.mark.parametrize("type_, shown", [
    ("mean", "'mean'"), ("Average", "'Average'"), ("AVERAGE", "'AVERAGE'"), (3, "3"),
    (None, "None"), ([1], "[1]"),
])
def test_build_vector_fuser_invalid_type(type_, shown):
    with pytest.raises(ValueError) as info:
        build_vector_fuser(type_)
    assert str(info.value) == f"Invalid vector fuser type: {shown}. Valid options: {{'average', 'sum'}}"


@pytest.mark.parametrize("type_, kwargs", [("sum", {"weights": [1.0]}), ("average", {"scale": 2})])
def test_build_vector_fuser_unknown_keyword(type_, kwargs):
    with pytest.raises(TypeError):
        build_vector_fuser(type_, **kwargs)


async def test_own_fuser_implements_only_fuse():
    class First(BaseVectorFuser):
        def __init__(self):
            self.seen = []

        async def _fuse(self, vectors):
            self.seen.append(vectors)
            return list(vectors[0])

    fuser = First()
    assert await fuser.fuse([[1.0, 2.0], [3.0, 4.0]]) == [1.0, 2.0]
    with pytest.raises(ValueError, match=r"^All vectors must have the same dimension\.$"):
        await fuser.fuse([[1.0], [1.0, 2.0]])
    assert fuser.seen == [[[1.0, 2.0], [3.0, 4.0]]]


async def test_replaced_element_check_is_used():
    class Lenient(SumVectorFuser):
        def _validate_element(self, element):
            if element == "bad":
                raise TypeError("custom")

    with pytest.raises(TypeError, match="^custom$"):
        await Lenient().fuse([[1, "bad"]])
    # An element the check lets through still never reaches the arithmetic unchecked.
    with pytest.raises(TypeError, match=r"^Vector contains non-numeric element: 'x'\.$"):
        await Lenient().fuse([[1, "x"]])


@pytest.mark.parametrize("cls", FUSERS)
async def test_strategy_reached_directly_checks_its_input(cls):
    with pytest.raises(ValueError, match="^Vectors cannot be empty.$"):
        await cls()._fuse([])
    with pytest.raises(ValueError, match="^All vectors must have the same dimension.$"):
        await cls()._fuse([[1.0], [1.0, 2.0]])
