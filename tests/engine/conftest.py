import pytest

import zantor.velt_engine.bxpr as bx


@pytest.fixture
def ctx():
    return bx.Context()
