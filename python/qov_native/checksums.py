"""Checksums of a container's batches and footer.

They live where readers that do not know them see only one more metadata pair: the footer's
metadata entry under the key ``"qov.xxh3"`` (:data:`KEY`), so the file's layout does not change.
Every digest is XXH3-64 with seed 0 (``xxhash.xxh3_64_intdigest``), written as 16 lowercase
hexadecimal digits. The entry's value (ASCII, fields separated by one space)::

    xxh3/1 footer F base L overflow L [layer L]...

``xxh3/1`` names the algorithm and the record's version; ``F`` is the footer's digest; each ``L``
lists the digests of one group of batches in footer order, joined by ``,``, or is ``-`` for none;
one ``layer L`` group follows per field layer, in footer order. A batch's digest covers exactly
the bytes its location names. The footer's digest covers the whole footer as stored (the bytes the
trailer or header locates) with ``F``'s own 16 digits replaced by the character ``0``: a writer
encodes the footer with zeros there, hashes it and writes the digits in place, so the footer
keeps its length and nothing moves.

The extension's mutations keep the record current on files that carry one (and write none on
files that do not); :func:`qov_native.verify_container` checks it.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Optional, Union

import flatbuffers
import xxhash
from flatbuffers import number_types as nt
from flatbuffers.table import Table

from qov_native.footer import Footer, encode_footer

__all__ = [
    "HEADER",
    "KEY",
    "Checksums",
    "digest",
    "encode_footer_with_checksums",
    "footer_checksums",
    "format_checksums",
    "parse_checksums",
]

KEY = "qov.xxh3"
# How every record of this version starts; the footer digest's digits follow it.
HEADER = "xxh3/1 footer "
_DIGITS = 16
_HEX = frozenset("0123456789abcdef")
_INDEX_METADATA = 8  # the Index table's field id of its metadata vector

BytesLike = Union[bytes, bytearray, memoryview]


@dataclass
class Checksums:
    """The digests of a container: its footer, its base and overflow batches, and the batches of
    each field layer (one list per layer), all in footer order."""

    footer: int = 0
    base: list[int] = field(default_factory=list)
    overflow: list[int] = field(default_factory=list)
    layers: list[list[int]] = field(default_factory=list)


def digest(data: BytesLike) -> int:
    """XXH3-64 (seed 0) of the bytes."""
    value: int = xxhash.xxh3_64_intdigest(data)
    return value


def _list(digests: list[int]) -> str:
    return ",".join(f"{d:016x}" for d in digests) if digests else "-"


def format_checksums(sums: Checksums) -> str:
    """The record's text."""
    parts = [HEADER + f"{sums.footer:016x}", "base", _list(sums.base), "overflow",
             _list(sums.overflow)]
    for layer in sums.layers:
        parts += ["layer", _list(layer)]
    return " ".join(parts)


def _shown(token: str) -> str:
    return repr(token if len(token) <= 24 else token[:24] + "...")


def _digest(token: str) -> int:
    # Lower case only: every digest has exactly one spelling.
    if len(token) != _DIGITS or not set(token) <= _HEX:
        raise ValueError(f"{_shown(token)} is not a digest of 16 lowercase hexadecimal digits")
    return int(token, 16)


def _parse_list(token: str) -> list[int]:
    return [] if token == "-" else [_digest(part) for part in token.split(",")]


def parse_checksums(text: str) -> Checksums:
    """Reads a record's text; ValueError says what is wrong with it."""
    if not text.startswith("xxh3/"):
        raise ValueError('it does not start with "xxh3/"')
    tokens = text.split(" ")
    version = tokens[0][len("xxh3/"):]
    if version != "1":
        raise ValueError(f"its version is {_shown(version)}; this qov_native reads version 1")

    def expect(i: int, word: str) -> None:
        if i >= len(tokens) or tokens[i] != word:
            got = _shown(tokens[i]) if i < len(tokens) else "missing"
            raise ValueError(f'field {i + 1} is {got}, expected "{word}"')

    expect(1, "footer")
    if len(tokens) < 3:
        raise ValueError("the footer digest is missing")
    sums = Checksums(footer=_digest(tokens[2]))
    expect(3, "base")
    if len(tokens) < 5:
        raise ValueError("the base batches' digests are missing")
    sums.base = _parse_list(tokens[4])
    expect(5, "overflow")
    if len(tokens) < 7:
        raise ValueError("the overflow batches' digests are missing")
    sums.overflow = _parse_list(tokens[6])
    for i in range(7, len(tokens), 2):
        expect(i, "layer")
        if i + 1 >= len(tokens):
            raise ValueError("a field layer's digests are missing")
        sums.layers.append(_parse_list(tokens[i + 1]))
    return sums


def _record_value(buf: BytesLike) -> Optional[tuple[int, int]]:
    """(offset, length) of the value of the last metadata entry under :data:`KEY` in a footer
    buffer; None when there is none. Raises (struct.error, IndexError, ValueError) on bytes that
    are not a readable Index table."""
    get = flatbuffers.encode.Get
    root = Table(buf, get(nt.UOffsetTFlags.packer_type, buf, 0))
    slot = root.Offset(4 + 2 * _INDEX_METADATA)
    if slot == 0:
        return None
    start = root.Vector(slot)
    count = root.VectorLen(slot)
    if count > len(buf) // 4:
        raise ValueError("the metadata vector runs past the footer")
    found = None
    key_bytes = KEY.encode()
    for i in range(count):
        kv = Table(buf, root.Indirect(start + 4 * i))
        key_slot, value_slot = kv.Offset(4), kv.Offset(6)
        if key_slot == 0 or value_slot == 0:
            continue
        if bytes(kv.String(kv.Pos + key_slot)) != key_bytes:
            continue
        pos = kv.Indirect(kv.Pos + value_slot)
        length = get(nt.UOffsetTFlags.packer_type, buf, pos)
        if pos + 4 + length > len(buf):
            raise ValueError("a metadata value runs past the footer")
        found = (pos + 4, length)
    return found


def encode_footer_with_checksums(footer: Footer, sums: Checksums) -> bytes:
    """Encodes ``footer`` carrying ``sums`` (whose footer digest is ignored) under :data:`KEY`,
    any entry already under that key replaced, with the footer digest computed and written in
    place. ``footer.metadata`` ends with the record as written."""
    text = format_checksums(Checksums(0, sums.base, sums.overflow, sums.layers))
    pairs = [(k, v) for k, v in footer.metadata or [] if k != KEY]
    footer.metadata = [*pairs, (KEY, text)]
    encoded = bytearray(encode_footer(footer))
    span = _record_value(encoded)
    if span is None or span[1] != len(text):
        raise AssertionError("the encoded footer does not hold its checksum record")
    # The digits are zeros as encoded: the digest of the bytes as they are is the footer's.
    digits = f"{digest(encoded):016x}"
    at = span[0] + len(HEADER)
    encoded[at:at + _DIGITS] = digits.encode()
    footer.metadata[-1] = (KEY, text[: len(HEADER)] + digits + text[len(HEADER) + _DIGITS:])
    return bytes(encoded)


def footer_checksums(raw: BytesLike) -> Optional[tuple[Checksums, int]]:
    """The record of a footer as stored and the footer's digest computed from its bytes; None
    when the footer carries no record. ValueError when the record cannot be read, and when the
    footer's metadata names none while its bytes still hold the key or the record's header (a
    damaged entry), so that damage never makes a file with checksums pass for one without."""
    data = bytes(raw)
    try:
        span = _record_value(data)
    except Exception as e:  # any unreadable structure: the footer is damaged
        raise ValueError(f"the footer's metadata cannot be read ({type(e).__name__}: {e})") from e
    if span is None:
        if KEY.encode() in data or HEADER.encode() in data:
            raise ValueError(
                "the footer holds a damaged checksum record (its key or its text is there, but no "
                f'metadata entry "{KEY}" reads)'
            )
        return None
    offset, length = span
    try:
        text = data[offset:offset + length].decode("ascii")
        sums = parse_checksums(text)
    except (UnicodeDecodeError, ValueError) as e:
        raise ValueError(f"the checksum record cannot be read: {e}") from e
    at = offset + len(HEADER)
    view = memoryview(data)
    hasher = xxhash.xxh3_64()
    hasher.update(view[:at])
    hasher.update(b"0" * _DIGITS)
    hasher.update(view[at + _DIGITS:])
    computed: int = hasher.intdigest()
    return sums, computed
