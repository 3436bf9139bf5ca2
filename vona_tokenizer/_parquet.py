"""Parquet shards: the text column of a shard, read with pyarrow a batch at
a time and handed to the native reader of the corpus jobs as Arrow buffers
(validity, offsets, data), so that no Python str is made per document. The
native reader calls :func:`batches` for every shard whose content starts
with the Parquet magic number; pyarrow is needed only then (the extra
``vona_tokenizer[parquet]``)."""

from __future__ import annotations

from typing import Any, Iterator

# A batch holds about this much text, by the row group's own statistics,
# and at most MAX_ROWS rows: memory stays bounded however large a row group
# is (pyarrow still decompresses a whole page at a time: a file's largest
# page is the floor). Rows without the column go in batches of ABSENT_ROWS.
BATCH_BYTES = 1 << 20
MIN_ROWS, MAX_ROWS = 1, 1 << 16
ABSENT_ROWS = 1 << 20
# Column chunks are read a piece of this size at a time (pyarrow's default
# reads a row group's whole column chunk at once).
READ_BUFFER = 1 << 20

# A batch as the native reader takes it: rows, offset of the first value,
# width of an offset (4 or 8; 0 for rows without the column), then the
# validity bitmap (None when no value is null), offsets and data buffers.
Batch = tuple[int, int, int, Any, Any, Any]


class ParquetError(Exception):
    """A Parquet shard that cannot be read; the message is one line."""


def _first_line(e: BaseException) -> str:
    text = str(e).strip()
    return text.splitlines()[0] if text else type(e).__name__


def _key(text_key: str) -> str:
    import json

    return json.dumps(text_key, ensure_ascii=False)


def batches(path: str, text_key: str) -> Iterator[Batch]:
    """The batches of the column text_key of the Parquet file at path, in
    row order; when the file has no such column, its rows in batches that
    hold no value (the jobs count them as missing, as JSON lines without
    the member). Errors (ParquetError, MemoryError) are raised here for
    what the footer says, and by the iterator for what the pages hold."""
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError:
        raise ParquetError("reading Parquet shards needs pyarrow: pip install 'vona_tokenizer[parquet]'") from None
    try:
        file = pq.ParquetFile(path, buffer_size=READ_BUFFER, pre_buffer=False)
        schema = file.schema_arrow
    except MemoryError:
        raise
    except Exception as e:
        raise ParquetError(f"not a readable Parquet file: {_first_line(e)}") from None
    found = schema.get_all_field_indices(text_key)
    if not found:
        return _absent(file)
    if len(found) > 1:
        raise ParquetError(f"the Parquet column {_key(text_key)} appears {len(found)} times")
    kind = schema.field(found[0]).type
    value_type = kind.value_type if pa.types.is_dictionary(kind) else kind
    is_view = getattr(pa.types, "is_string_view", lambda t: False)(value_type)
    if not (pa.types.is_string(value_type) or pa.types.is_large_string(value_type) or is_view):
        raise ParquetError(f"the Parquet column {_key(text_key)} holds {kind}, not strings")
    return _values(file, text_key, 4 if pa.types.is_string(value_type) else 8)


def _absent(file: Any) -> Iterator[Batch]:
    for i in range(file.metadata.num_row_groups):
        rows = file.metadata.row_group(i).num_rows
        while rows > 0:
            n = min(rows, ABSENT_ROWS)
            yield n, 0, 0, None, None, None
            rows -= n


def _batch_rows(row_group: Any, text_key: str) -> int:
    """Rows of about BATCH_BYTES of the column in this row group."""
    size = row_group.total_byte_size
    for j in range(row_group.num_columns):
        column = row_group.column(j)
        if column.path_in_schema == text_key:
            size = column.total_uncompressed_size
            break
    per_row = max(1, size // max(1, row_group.num_rows))
    return max(MIN_ROWS, min(MAX_ROWS, BATCH_BYTES // per_row))


def _values(file: Any, text_key: str, width: int) -> Iterator[Batch]:
    import pyarrow as pa

    try:
        pool = pa.default_memory_pool()
        for i in range(file.metadata.num_row_groups):
            rows = _batch_rows(file.metadata.row_group(i), text_key)
            for batch in file.iter_batches(batch_size=rows, row_groups=[i], columns=[text_key], use_threads=False):
                if batch.num_columns != 1:
                    raise ParquetError(f"the Parquet column {_key(text_key)} is not one column of strings")
                column = batch.column(0)
                if pa.types.is_dictionary(column.type):
                    column = column.dictionary_decode()
                if not (pa.types.is_string(column.type) or pa.types.is_large_string(column.type)):
                    column = column.cast(pa.large_string())  # string_view: offsets and data, as the reader takes them
                validity, offsets, data = column.buffers()
                yield len(column), column.offset, width, validity if column.null_count else None, offsets, data
                # Let go of this batch before the next one is read, and have
                # the allocator give it back: pyarrow's keeps freed memory for
                # a while, which adds up over a long shard.
                del batch, column, validity, offsets, data
                pool.release_unused()
    except (ParquetError, MemoryError):
        raise
    except Exception as e:
        raise ParquetError(f"corrupt Parquet file: {_first_line(e)}") from None
