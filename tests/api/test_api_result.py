"""VelmorResult read as a mapping over its collected results."""

import pytest

NO_RESULTS = ("No collected KELD results are attached to this object. Run with collect=True (default) or call "
              "collect_keld_results manually.")


def record(api, results=None):
    return api.VelmorResult({"Total": 0.0}, "(dry run: built Model.ini and data files)", None, {}, "/gone/run", {},
                            results=results)


@pytest.mark.parametrize("access", [
    lambda r: r["mlik"], lambda r: r.get("mlik", 0), lambda r: r.keys(), lambda r: r.items(), lambda r: r.values(),
])
def test_without_results_mapping_access_is_a_key_error(api, access):
    with pytest.raises(KeyError) as info:
        access(record(api))
    assert info.value.args == (NO_RESULTS,)


def test_without_results(api):
    r = record(api)
    assert "mlik" not in r
    assert r.directory == "/gone/run"  # never checked for existence


def test_with_results(api):
    results = {"mlik": 1.5, "directory": "/gone/run"}
    r = record(api, results)
    assert r["mlik"] == 1.5 and r["directory"] == r.directory
    assert "directory" in r and 0 not in r
    with pytest.raises(KeyError) as info:
        r["dic"]
    assert info.value.args == ("dic",)
    assert r.get("dic") is None and r.get("dic", 7) == 7
    keys = r.keys()
    results["waic"] = 3
    assert list(keys) == ["mlik", "directory", "waic"]
    assert list(r.items())[-1] == ("waic", 3) and list(r.values())[0] == 1.5


@pytest.mark.parametrize("results", [None, {"0": 1}])
@pytest.mark.parametrize("access", [lambda r: r[0], lambda r: r.get(0)])
def test_keys_must_be_text(api, results, access):
    with pytest.raises(TypeError, match="'key'"):
        access(record(api, results))


def test_replaced_fields(api):
    r = record(api, {"a": 1})
    r.results = None
    assert "a" not in r
    r.results = [("a", 1)]
    with pytest.raises(TypeError):
        "a" in r
    r.keld_dir = 3
    with pytest.raises(TypeError):
        r.directory
