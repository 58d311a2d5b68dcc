"""The host's own signal handlers wait for a step of the package while it works."""

import signal
import threading

import pytest

from vorn_encoder.core import termination
from vorn_encoder.core.held_signals import host_handlers_held, uninterrupted


class HostError(Exception):
    pass


@pytest.fixture
def host_handlers():
    """SIGUSR1 and SIGUSR2 with handlers of the host's own, which note their
    calls (signal, the line they act at) and raise; restored afterwards."""
    calls = []

    def handler(signum, frame):
        calls.append((signum, frame.f_code.co_name))
        raise HostError(signum)

    previous = {signum: signal.signal(signum, handler)
                for signum in (signal.SIGUSR1, signal.SIGUSR2)}
    yield handler, calls
    for signum, old in previous.items():
        signal.signal(signum, old)


def a_step_signalled_with(*signums):
    """A step that is signalled (really) midway, and notes how far it came."""
    done = []
    with uninterrupted():
        for signum in signums:
            signal.raise_signal(signum)
        done.append("rest of the step")
    return done


def test_a_hosts_handler_waits_for_the_step_and_is_back_in_place_afterwards(host_handlers):
    handler, calls = host_handlers
    done = []
    with pytest.raises(HostError):
        with host_handlers_held():
            done = a_step_signalled_with(signal.SIGUSR1)
    # the exception left the step whole, then reached the caller
    assert calls == [(signal.SIGUSR1, "a_step_signalled_with")]
    assert signal.getsignal(signal.SIGUSR1) is handler
    # outside the package's calls it acts at once, as it always did
    with pytest.raises(HostError):
        a_step_signalled_with(signal.SIGUSR2)
    assert calls[-1] == (signal.SIGUSR2, "a_step_signalled_with")


def test_several_signals_in_one_step_each_act_at_its_end_the_last_error_propagating(
        host_handlers):
    _, calls = host_handlers
    with pytest.raises(HostError) as raised:
        with host_handlers_held():
            a_step_signalled_with(signal.SIGUSR1, signal.SIGUSR2, signal.SIGUSR1)
    # one call per signal, in order, as the host gives a repeated signal once
    assert [signum for signum, _ in calls] == [signal.SIGUSR1, signal.SIGUSR2]
    assert raised.value.args == (signal.SIGUSR2,)
    assert raised.value.__context__.args == (signal.SIGUSR1,)


def test_a_handler_the_host_puts_in_place_meanwhile_stays(host_handlers):
    def later(signum, frame):
        pass

    try:
        with host_handlers_held():
            signal.signal(signal.SIGUSR1, later)
        assert signal.getsignal(signal.SIGUSR1) is later
    finally:
        signal.signal(signal.SIGUSR1, signal.SIG_DFL)


def test_the_packages_own_handlers_and_other_threads_are_left_as_they_are(host_handlers):
    handler, _ = host_handlers
    previous = signal.signal(signal.SIGTERM, termination._on_sigterm)
    try:
        with host_handlers_held():
            assert signal.getsignal(signal.SIGTERM) is termination._on_sigterm
            seen = []
            thread = threading.Thread(target=lambda: seen.append(host_handlers_held().__enter__()))
            thread.start()
            thread.join()
        assert signal.getsignal(signal.SIGTERM) is termination._on_sigterm
        assert signal.getsignal(signal.SIGUSR1) is handler
    finally:
        signal.signal(signal.SIGTERM, previous)
