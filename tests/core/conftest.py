import pytest

from vorn_encoder.core.manager import Manager


@pytest.fixture
def manager():
    """A name registry with the family x registered."""
    m = Manager()
    m.registration_generator_variables("x")
    return m
