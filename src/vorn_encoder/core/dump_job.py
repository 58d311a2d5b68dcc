"""The dump job record and its write types, shared by both instantiations of a job."""

import dataclasses
import enum
from typing import Any, Dict, Optional, Sequence

from vorn_encoder.core.vorn_logger import refuse

# Solvers read variable numbers as 32-bit integers, and the engine storage
# keeps literals so: a larger number is refused in files as in the storage.
LARGEST_VARIABLE = (1 << 31) - 1


def refuse_numbers_past_limit(what: str, first: int, count: int) -> None:
    """Refuse `count` numbers from `first` on when they would pass the
    largest variable number (OverflowError, naming them as `what`)."""
    last = first + count - 1
    if count > 0 and last > LARGEST_VARIABLE:
        refuse(OverflowError,
               what + " would take the numbers " + str(first) + " to " + str(last) + ", past "
               + str(LARGEST_VARIABLE) + ", the largest variable number solvers read")


class WriteType(enum.Enum):
    """How a job's clause templates are instantiated over the combinations."""

    # every combination evaluated before the first clause is written
    All = 0
    # combination by combination, each literal text evaluated on its own
    Part = 1


@dataclasses.dataclass
class DumpArgs:
    """One dump job: the templates of a formula (or a chunk) and their output."""

    template_constraint: Sequence[Sequence[str]]
    weights: Optional[Sequence[int]]
    foralls: Dict[str, Sequence[int]]
    write_type: WriteType
    num_formula: int
    init_shift_variable: int
    shift_pb_variable: int
    shift_bx_variable: int
    offset_shift_for_formula: int
    eval_state: Dict[str, Any]
    file_path: str
    open_mode: str
    cnf_stor: Any
