import importlib

import kavel_api


def test_module_is_a_package():
    assert kavel_api.__path__ == []


def test_second_import_returns_the_same_module():
    assert importlib.import_module("kavel_api") is kavel_api
