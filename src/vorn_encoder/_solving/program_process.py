"""One solver program as a child process: started, its output collected, killed with its group.

The program leads a session (and so a process group) of its own, whose
number is its process id; the watcher (`program_watcher`) is told of the
group while it lives, so that it is killed when the host ends however it ends.

The program's output is what it printed until it ended. A process it left
behind (in its group, or in a session of its own) may hold the output open
long after: once the program itself has ended, what is still in the pipe is
taken and the pipe is closed, so only the program decides when its output
is complete. The output is kept by a bounded collector (`output_collector`):
a program that prints past its bound is killed with its group there.

What the program writes to its error stream goes on to the host's error
stream as it comes, byte for byte, so the user sees what it says; its last
line is kept to name the program's failure, should it fail. The passing on
never waits for the host's stream (`error_relay`): what a stream that is
slow or unread cannot take is dropped.
"""

import asyncio
import os
import signal
import struct

try:
    import fcntl
    import termios
except ImportError:  # not a POSIX host
    fcntl = termios = None

from . import error_relay, program_watcher
from .output_collector import OutputCollector, OutputLimitExceeded

# How long a killed program may take to end before it is let go of.
_EXIT_GRACE_SECONDS = 5

_OUTPUT, _ERRORS = 1, 2

# How much of the end of a program's error stream is kept for its last line.
_ERROR_TAIL_BYTES = 4096


def kill_group(group: int) -> None:
    """Sends SIGKILL to a process group; a group that is gone is no error."""
    try:
        os.killpg(group, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass  # nothing left of it


def _settle(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)


def _buffered(fd: int) -> bytes:
    """What the pipe holds now, without waiting for more (whatever holds it open may still write)."""
    if fcntl is None:
        return b""
    available = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, struct.pack("i", 0)))[0]
    chunks = []
    while available > 0:
        try:
            chunk = os.read(fd, available)
        except BlockingIOError:
            break
        if not chunk:
            break
        chunks.append(chunk)
        available -= len(chunk)
    return b"".join(chunks)


class _OutputProtocol(asyncio.SubprocessProtocol):
    """Keeps what the program prints, and closes its pipes once the program has ended.

    What it prints goes to `kept`; once that is past its limit, the program is
    killed with its group and its output is closed: nothing more is read.
    What it writes to its error stream is forwarded to the host's, and the
    end of it kept (`error_tail`).
    """

    def __init__(self, loop: asyncio.AbstractEventLoop, kept: OutputCollector) -> None:
        self._loop = loop
        self._transport = None
        self.kept = kept
        self.error_tail = b""
        # the program has ended and its output is taken
        self.exited = loop.create_future()
        # our end of each pipe is closed
        self.closed = {_OUTPUT: loop.create_future(), _ERRORS: loop.create_future()}

    def connection_made(self, transport) -> None:
        self._transport = transport

    def pipe_data_received(self, fd: int, data: bytes) -> None:
        if fd == _OUTPUT:
            self._keep(data)
        else:
            self._pass_on(data)

    def _keep(self, data: bytes) -> None:
        if self.kept.feed(data):
            return
        kill_group(self._transport.get_pid())
        pipe = self._transport.get_pipe_transport(_OUTPUT)
        if pipe is not None:
            pipe.close()

    def _pass_on(self, data: bytes) -> None:
        error_relay.forward(data)
        self.error_tail = (self.error_tail + data)[-_ERROR_TAIL_BYTES:]

    def pipe_connection_lost(self, fd: int, exc) -> None:
        if fd in self.closed:
            _settle(self.closed[fd])

    def process_exited(self) -> None:
        pipes = [self._transport.get_pipe_transport(fd) for fd in (_OUTPUT, _ERRORS)]
        open_pipes = [(fd, pipe) for fd, pipe in zip((_OUTPUT, _ERRORS), pipes) if pipe is not None and not pipe.is_closing()]
        if not open_pipes:
            _settle(self.exited)
            return
        # What the program wrote is here already, on its way here, or in the pipes. No more is
        # read; the data on its way is handed over before the call below, which takes the rest.
        for _, pipe in open_pipes:
            pipe.pause_reading()
        self._loop.call_soon(self._take_the_rest, open_pipes)

    def _take_the_rest(self, open_pipes) -> None:
        for fd, pipe in open_pipes:
            if not pipe.is_closing():
                rest = _buffered(pipe.get_extra_info("pipe").fileno())
                if fd == _OUTPUT:
                    self._keep(rest)
                else:
                    self._pass_on(rest)
                pipe.close()
        _settle(self.exited)


class ProgramProcess:
    """A started program: its process id (and group), exit status and output."""

    def __init__(self, transport, collector: _OutputProtocol) -> None:
        self._transport = transport
        self._collector = collector
        self.pid = transport.get_pid()

    @property
    def last_error_line(self) -> str:
        """The last line the program wrote to its error stream (its end, when long), "" when none."""
        lines = self._collector.error_tail.replace(b"\r", b"\n").split(b"\n")
        last = next((line for line in reversed(lines) if line.strip()), b"")
        return last.strip().decode("utf-8", errors="backslashreplace")

    @property
    def returncode(self):
        """The exit status once the program has ended, else none (negative: the signal that ended it)."""
        return self._transport.get_returncode()

    async def wait(self) -> int:
        """Waits until the program has ended and its output is taken; its exit status."""
        await asyncio.shield(self._collector.exited)
        return self.returncode

    async def output(self) -> bytes:
        """Waits until the program has ended and its output is closed; everything it printed.

        Raises `OutputLimitExceeded` when it printed more than its collector keeps.
        """
        await self._closed()
        if self._collector.kept.exceeded:
            raise OutputLimitExceeded()
        return self._collector.kept.output

    async def _closed(self) -> None:
        await self.wait()
        await asyncio.shield(asyncio.gather(*self._collector.closed.values()))

    def kill(self) -> None:
        """Kills the program's whole process group: the program and everything it started.

        The signal goes to the group, also after the program itself has ended:
        what it left behind is still in the group, and while anything is, no new
        process can be given that number. (Once the group is empty, the kill
        finds nothing.)
        """
        kill_group(self.pid)

    async def reap(self) -> None:
        """Waits for the (killed) program to end and its output to close, then lets go of it."""
        try:
            await asyncio.wait_for(self._closed(), _EXIT_GRACE_SECONDS)
        except asyncio.TimeoutError:
            pass  # still not ended: the watcher keeps its group until the host ends
        finally:
            ended = self.returncode is not None
            self._transport.close()
        if ended:
            program_watcher.forget(self.pid)


async def start(arguments, kept: OutputCollector) -> ProgramProcess:
    """Starts a program as the leader of a session (and so of a process group) of its own.

    Its standard output is piped to us and kept by `kept`, its error stream
    piped to us and passed on to the host's; it inherits the host's standard
    input, environment and working directory, and no other file.
    """
    loop = asyncio.get_running_loop()
    program_watcher.ensure_started()
    transport, collector = await loop.subprocess_exec(
        lambda: _OutputProtocol(loop, kept), *arguments,
        stdin=None, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, start_new_session=True,
    )
    program_watcher.watch(transport.get_pid())
    return ProgramProcess(transport, collector)
