"""The name-to-number mapping of a formula container, and its mapping file.

The mapping is the display names of the families declared before the
container was made, then the auxiliary mapping of every dump in dump order,
merged with a later number winning on an equal key. Keys are unique per
formula and index combination, and formulas are numbered one after another,
so no dump gives a key of another, except a target's: a target encoded
again for another border takes the same formula number and first auxiliary
number, and its keys come again with other numbers. Hence:

- the largest number is the largest of the declared families, a running
  largest over the hard and soft dumps and the largest of the targets'
  mappings merged (a key of an earlier border that the next one lacks stays);
- the merged dictionary is formed when it is first read and topped up after;
  the engine's variable mapping takes the parts themselves (a family's
  record, a compiled dump's auxiliary blocks) and forms the names it needs;
- the mapping file is the pickle of that dictionary. Every entry that stands
  before the first target's is written once into a `PickledMapping` (the
  declared names above all); each file then takes those bytes as they are
  (copied in the kernel from an unnamed file that holds them, where the
  file system allows) and adds the entries from the first target's on,
  merged anew. That unnamed file serves every build of the model and is
  closed when the model is released (`close`).
"""

import errno
import os
import pickle
import tempfile
from typing import List, Optional

from zantor.velt_engine._core.names import PickledMapping

from vorn_encoder.core import claimed_files
from vorn_encoder.core.held_signals import interruptible
from vorn_encoder.core._compiled_dump import AuxBlocks, MappingChain, as_dict
from vorn_encoder.core.family import FamilyRecord, family_record

# The protocol whose bytes `PickledMapping` writes.
_PICKLED_PROTOCOL = 5


def _largest_of(part) -> Optional[int]:
    """The largest number of a dump's mapping, or None when it is empty."""
    if type(part) is AuxBlocks:
        return part.largest()
    if type(part) is MappingChain:
        return max((n for n in map(_largest_of, part.parts) if n is not None), default=None)
    return max(part.values(), default=None)


def _larger(a: Optional[int], b: Optional[int]) -> Optional[int]:
    return a if b is None else b if a is None else max(a, b)


class NameMapping:
    """Display names of the declared families and the auxiliary mappings of the dumps."""

    def __init__(self, families):
        # a family the record cannot stand for is taken by its map, at once
        self._families: List = []
        largest = None
        for family in families:
            record = family_record(family)
            part = record if record is not None else dict(family.map)
            self._families.append(part)
            largest = _larger(largest, record.largest() if record is not None
                              else _largest_of(part))
        # every dump's mapping in dump order; where the first target's stands
        self._parts = []
        self._first_target: Optional[int] = None
        self._largest = largest               # declared names, hard and soft dumps
        self._targets = {}                    # every target's mapping, merged
        self._targets_largest = None
        # the merged mapping once read, and the dumps it holds
        self._merged = None
        self._merged_parts = 0
        # the file's entries before the first target's, and the dumps they hold;
        # None until a file is asked for, False once an entry did not fit it
        self._pickled = None
        self._pickled_parts = 0
        # the entries from the first target's on, merged, and the dumps they hold
        self._tail = {}
        self._tail_parts = 0
        # an unnamed file holding the kept entries' head, with its file
        # system and size: each file's head is copied from it in the kernel
        self._head_copy = None
        self._copy_range_works = hasattr(os, "copy_file_range")

    def add(self, part, target: bool) -> None:
        """Take in a dump's auxiliary mapping; `target` for a target's."""
        self._parts.append(part)
        if not target:
            self._largest = _larger(self._largest, _largest_of(part))
            return
        if self._first_target is None:
            self._first_target = len(self._parts) - 1
        self._targets.update(as_dict(part))
        self._targets_largest = max(self._targets.values(), default=None)

    def largest(self) -> Optional[int]:
        """The largest number of the mapping, or None when it is empty."""
        return _larger(self._largest, self._targets_largest)

    def empty(self) -> bool:
        """Whether the merged mapping has no entry, known without forming it."""
        # a part without entries has no largest number
        return self.largest() is None

    def engine_parts(self) -> list:
        """The parts of the merged mapping in order, as the engine's variable
        mapping takes them: a family's record as (name, sizes, strides,
        first), a compiled dump's auxiliary blocks as (order, combinations,
        formula number, first number, step), any other part as a dictionary."""
        parts = []
        for family in self._families:
            if type(family) is FamilyRecord:
                if family.largest() is not None:  # no element
                    parts.append((family.name, family.sizes, family.strides, family.first))
            else:
                parts.append(family)
        for part in self._parts:
            _add_engine_parts(parts, part)
        return parts

    def merged(self) -> dict:
        """The merged mapping; kept and topped up, so a reader must not change it."""
        if self._merged is None:
            self._merged = {}
            for family in self._families:
                self._merged.update(family.display_names() if type(family) is FamilyRecord
                                    else family)
        for part in self._parts[self._merged_parts:]:
            self._merged.update(as_dict(part))
        self._merged_parts = len(self._parts)
        return self._merged

    def write(self, path, open_output=claimed_files.replaced_on_success) -> None:
        """Write the mapping file: the merged mapping pickled at the host's highest protocol.

        `open_output(path, mode)` opens it: by default a sibling that
        replaces the file once complete.
        """
        # formed before the file is opened: a mapping that cannot be formed
        # leaves an earlier file of that name as it was
        rest = self.__pickled_rest()
        merged = self.merged() if rest is None else None
        # written beside the file and moved over it once complete: a reader
        # never unpickles half a mapping
        with open_output(path, "wb") as file, interruptible():
            if rest is None:
                pickle.dump(merged, file, pickle.HIGHEST_PROTOCOL)
                return
            self.__write_head(file, os.path.dirname(os.path.abspath(path)))
            file.write(rest)

    def __pickled_rest(self) -> Optional[bytes]:
        """The kept entries brought up to date, and the stream that follows
        their head; None when an entry is not one `PickledMapping` writes as
        the host would (then nothing of it is kept any more)."""
        if self._pickled is False or pickle.HIGHEST_PROTOCOL != _PICKLED_PROTOCOL:
            return None
        stable_end = len(self._parts) if self._first_target is None else self._first_target
        try:
            if self._pickled is None:
                pickled = PickledMapping()
                for family in self._families:
                    if type(family) is FamilyRecord:
                        if family.largest() is None:
                            continue  # no element
                        pickled.add_family(family.name, list(family.sizes),
                                           list(family.strides), family.first)
                    else:
                        pickled.add_dict(family)
                self._pickled = pickled
            for part in self._parts[self._pickled_parts:stable_end]:
                # a failing part leaves the entries as they were: it is checked first
                self._pickled.add_dict(as_dict(part))
                self._pickled_parts += 1
            for part in self._parts[max(self._tail_parts, stable_end):]:
                self._tail.update(as_dict(part))
            self._tail_parts = len(self._parts)
            return self._pickled.rest(self._tail)
        except (TypeError, ValueError, OverflowError, UnicodeError):
            self._pickled = False
            self.__drop_head_copy()
            return None

    def __write_head(self, file, directory) -> None:
        """Write the kept entries' head: copied in the kernel from a file
        that holds it where the file system allows, else from memory."""
        size = self._pickled.head_size
        if size == 0:
            return
        out = file.fileno()
        copy = self.__head_copy(out, directory, size)
        if copy is not None:
            try:
                _copy_range(copy.fileno(), out, size)
                return
            except OSError:
                # not between these files: start the output again from memory
                self._copy_range_works = False
                self.__drop_head_copy()
                os.ftruncate(out, 0)
                os.lseek(out, 0, os.SEEK_SET)
        self._pickled.write_head(out)

    def __head_copy(self, out, directory, size):
        """An unnamed file holding the head, on the output's file system, or None."""
        if not self._copy_range_works:
            return None
        device = os.fstat(out).st_dev
        if self._head_copy is not None and self._head_copy[1:] != (device, size):
            self.__drop_head_copy()
        if self._head_copy is None:
            try:
                copy = tempfile.TemporaryFile(dir=directory)
            except OSError:
                return None
            try:
                self._pickled.write_head(copy.fileno())
            except BaseException:
                copy.close()
                raise
            self._head_copy = (copy, device, size)
        return self._head_copy[0]

    def close(self) -> None:
        """Close the file that holds the kept head; a later file writes it anew."""
        self.__drop_head_copy()

    def __drop_head_copy(self):
        if self._head_copy is not None:
            self._head_copy[0].close()
            self._head_copy = None


def _add_engine_parts(parts, part) -> None:
    if type(part) is AuxBlocks:
        parts.append((part.entries, part.combinations, part.num_formula, part.init, part.step))
    elif type(part) is MappingChain:
        # merging a chain's parts one after the other merges the chain
        for each in part.parts:
            _add_engine_parts(parts, each)
    else:
        parts.append(part if type(part) is dict else dict(part))


def _copy_range(source, target, size) -> None:
    """Copy the first `size` bytes of `source` to `target`'s position, in the kernel."""
    offset = 0
    while offset < size:
        copied = os.copy_file_range(source, target, size - offset, offset_src=offset)
        if copied == 0:
            raise OSError(errno.EIO, "the copy of the mapping's head ended early")
        offset += copied
