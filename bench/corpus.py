"""Deterministic benchmark corpora: real text that includes source code.

build(): the running interpreter's own standard-library sources (sorted by
path), then prose: the licence texts the system ships and a multilingual
sample. source_text() and source_lines(): the sources alone, as one text or
as its non-blank lines. multilingual_text(): the translations that Django
ships in its gettext catalogs (about 3 MB in some 100 languages, each
distinct string once). Nothing is cached; building each takes about a second.

    python bench/corpus.py [--mb 8] [--out FILE]   # write it for the C++ benchmarks
"""

import argparse
import ast
import re
import sys
import sysconfig
from pathlib import Path

HERE = Path(__file__).resolve().parent
PROSE_SAMPLE = HERE.parent / "tests" / "data" / "prose_multiscript.txt"
LICENSES = Path("/usr/share/common-licenses")


def _read(path):
    try:
        return path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError):
        return None


def _source_files():
    root = Path(sysconfig.get_paths()["stdlib"])
    for path in sorted(root.rglob("*.py")):
        rel = path.relative_to(root).parts
        # Third-party packages and generated test data vary between machines.
        if rel[0] in ("site-packages", "dist-packages") or "test" in rel[0]:
            continue
        yield path


def _licence_texts():
    if LICENSES.is_dir():
        for path in sorted(LICENSES.iterdir()):
            if path.is_file():
                yield path


def build(mb=8.0, prose_share=0.25):
    """Return the corpus as one str of about `mb` megabytes of UTF-8:
    (1 - prose_share) source code, then English prose (licence texts) and,
    for the rest, a sample in many scripts with emoji, repeated."""
    limit = int(mb * 1e6)
    parts, size = [], 0

    def fill(texts, until, cycle=False):
        nonlocal size
        texts = [t for t in texts if t]
        i = 0
        while texts and size < until and (cycle or i < len(texts)):
            parts.append(texts[i % len(texts)])
            size += len(parts[-1].encode("utf-8"))
            i += 1

    fill(map(_read, _source_files()), limit * (1 - prose_share))
    fill(map(_read, _licence_texts()), limit * (1 - prose_share / 2))
    fill([_read(PROSE_SAMPLE)], limit, cycle=True)
    return "\n".join(parts)


def source_text(mb=4.0):
    """About `mb` megabytes of standard-library source, whole files in path order."""
    limit, parts, size = int(mb * 1e6), [], 0
    for path in _source_files():
        t = _read(path)
        if not t:
            continue
        parts.append(t)
        size += len(t.encode("utf-8")) + 1
        if size >= limit:
            break
    return "\n".join(parts)


def source_lines(n=100_000):
    """The first n non-blank lines of the standard-library sources, indentation kept
    (about 42 characters each on CPython 3.11)."""
    out = []
    for path in _source_files():
        t = _read(path)
        if t:
            out.extend(line for line in t.splitlines() if line.strip())
        if len(out) >= n:
            break
    return out[:n]


_PO_STRING = re.compile(r'^msgstr(?:\[\d+\])? (".*")\n((?:".*"\n)*)', re.M)


def multilingual_text():
    """Every distinct translated string of Django's gettext catalogs (.po files),
    one per line, in path order: real text in about 100 languages and a dozen
    scripts. Needs the `django` package (the bench extra installs it)."""
    import django

    seen, out = set(), []
    for path in sorted(Path(django.__file__).parent.rglob("*.po")):
        text = _read(path)
        if not text:
            continue
        for first, rest in _PO_STRING.findall(text):
            try:
                s = "".join(ast.literal_eval(q) for q in [first, *rest.split("\n")] if q)
            except (SyntaxError, ValueError):
                continue
            # The catalog's own header (translators, dates) is not translated text.
            if s and s not in seen and not s.startswith("Project-Id-Version:"):
                seen.add(s)
                out.append(s)
    return "\n".join(out)


def documents(text, approx_bytes=4000):
    """Cut the corpus into documents of about approx_bytes characters at line ends."""
    out, start = [], 0
    while start < len(text):
        end = text.find("\n", start + approx_bytes)
        end = len(text) if end < 0 else end + 1
        out.append(text[start:end])
        start = end
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mb", type=float, default=8.0)
    ap.add_argument("--out", help="write the corpus here (default: standard output)")
    args = ap.parse_args(argv)
    text = build(args.mb)
    if args.out:
        Path(args.out).write_text(text, encoding="utf-8")
        print(f"{args.out}: {len(text.encode('utf-8')) / 1e6:.1f} MB", file=sys.stderr)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
