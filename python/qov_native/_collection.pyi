"""The searcher behind qov_native.Collection."""

from typing import Literal, SupportsFloat, SupportsIndex, final

import numpy as np
from numpy.typing import NDArray
from typing_extensions import TypeAlias

_Int: TypeAlias = SupportsIndex
_Float: TypeAlias = SupportsFloat | SupportsIndex
_Bool: TypeAlias = bool | np.bool_
_Routing: TypeAlias = tuple[
    NDArray[np.uint32], NDArray[np.uint32], NDArray[np.float32], NDArray[np.uint32]
]

@final
class CollectionSearcher:
    """The searcher behind qov_native.Collection."""

    @staticmethod
    def open(
        path: str,
        lazy: _Bool = False,
        cache_size: _Int = 0,
        scoring: Literal["exact", "int8"] = "exact",
        num_threads: _Int = 0,
        verify: _Bool = False,
    ) -> CollectionSearcher: ...
    @property
    def n(self) -> int: ...
    @property
    def dim(self) -> int: ...
    @property
    def lazy(self) -> bool: ...
    @property
    def scoring(self) -> str: ...
    @property
    def num_threads(self) -> int: ...
    @property
    def cache_len(self) -> int: ...
    @property
    def verify(self) -> bool: ...
    @property
    def unrouted_rows(self) -> int: ...
    @property
    def stored_rows(self) -> int: ...
    @property
    def deleted_ids(self) -> NDArray[np.uint32]: ...
    @property
    def num_base_batches(self) -> int: ...
    @property
    def num_overflow_batches(self) -> int: ...
    @property
    def field_layers(self) -> list[tuple[str, list[tuple[str, str]], int]]: ...
    def read_base_batch(self, batch_idx: _Int) -> bytes: ...
    def read_overflow_batch(self, batch_idx: _Int) -> bytes: ...
    def read_field_layer_batch(self, layer_idx: _Int, batch_idx: _Int) -> bytes: ...
    def search_batch(
        self,
        queries: NDArray[np.float32],
        k: _Int = 10,
        nprobe: _Int = 256,
        adaptive: _Bool = False,
        margin_lo: _Float = 0.01,
        margin_hi: _Float = 0.1,
        min_probes: _Int = 1,
        max_probes: _Int = 5,
        return_routing: _Bool = False,
        num_threads: _Int = ...,
        allowed: NDArray[np.uint8] | None = None,
    ) -> tuple[NDArray[np.int64], NDArray[np.float32], _Routing | None]: ...

def footer_bytes(path: str) -> tuple[int, bytes, int, int, int]: ...
def settle_journal(path: str) -> None: ...
