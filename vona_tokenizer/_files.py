"""How the package writes a file: created exclusively under an unpredictable
name beside its destination (never through a symbolic link, never over a
file that is there), written, synced, then renamed into place. A reader of
the destination sees the old file or the whole new one; a name planted in
advance (a symlink to a file of the user's, a FIFO) makes the write fail
instead of redirecting it. The native token-file writer follows the same
rules and names its temporary files with the same prefix."""

from __future__ import annotations

import os
import secrets

# Temporary files of this package start with this, then 16 random hex digits.
TEMP_PREFIX = ".vona-tmp-"

_CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


def temp_name() -> str:
    return TEMP_PREFIX + secrets.token_hex(8)


def create_exclusive(folder: str, name: str | None = None) -> tuple[str, int]:
    """A new, empty file in folder and its descriptor, opened for writing.
    Without a name it gets an unpredictable temporary one. With a name
    (tests use it), a file or link already there is an error: FileExistsError,
    or OSError(ELOOP) for a symlink."""
    for _ in range(100):
        path = os.path.join(folder, name or temp_name())
        try:
            # 0666 less the umask: shared like any file the user writes (not mkstemp's 0600).
            return path, os.open(path, _CREATE, 0o666)
        except FileExistsError:
            if name is not None:
                raise
    raise FileExistsError(f"{folder}: cannot find a free temporary name")


def remove_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def sync_folder(folder: str) -> None:
    """Makes the renames into folder durable. Some file systems cannot sync
    a folder; the data itself is synced already."""
    try:
        fd = os.open(folder or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def stage(folder: str, data: bytes | str, name: str | None = None) -> str:
    """Writes data to a new temporary file in folder, synced; returns its
    path. Removed again if anything fails."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    path, fd = create_exclusive(folder, name)
    try:
        with open(fd, "wb", closefd=True) as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
    except BaseException:
        remove_quietly(path)
        raise
    return path


def place(temp: str, path: str) -> None:
    """Renames a staged file to its destination (replacing a file or a
    symlink there, never writing through it). The temporary file is removed
    if the rename fails."""
    try:
        os.replace(temp, path)
    except BaseException:
        remove_quietly(temp)
        raise
    sync_folder(os.path.dirname(path))


def write_file(path: "str | os.PathLike[str]", data: bytes | str, *, temp_folder: str | None = None,
               temp: str | None = None) -> None:
    """Writes a whole file: staged in temp_folder (default: the destination's
    folder, which must be on the same file system) and renamed to path.
    temp fixes the temporary name (tests use it)."""
    path = os.fspath(path)
    folder = (os.path.dirname(path) or ".") if temp_folder is None else temp_folder
    place(stage(folder, data, temp), path)
