"""The user's guide (docs/guide.md) and the README's first fit, run the way a reader runs them.

The Python blocks of a document are run in order, one fresh namespace per section ("## "
heading), in a scratch directory, against the bundled engine. A block opened with
```python raises must raise, and the ```text block that follows it shows the error as
"ExceptionName: message", where "..." stands for any text. Any other block must run without
an error and without a warning.
"""

import os
import re
import warnings

import pytest

import velmor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUIDE = os.path.join(ROOT, "docs", "guide.md")
README = os.path.join(ROOT, "README.md")
ENGINE = os.path.join(os.path.dirname(velmor.__file__), "bin", "keld")

FENCE = re.compile(r"^```(\S*)[ \t]*(.*)$")
# Fences that are shown and not run; anything else is a typo that would hide an example.
SHOWN_ONLY = {"text", "sh"}


class Block:
    def __init__(self, path, line, source, raises=False):
        self.path, self.line, self.source, self.raises = path, line, source, raises
        self.expected_error = None

    def code(self):
        # Padding keeps the document's line numbers in tracebacks.
        return compile("\n" * (self.line - 1) + self.source, self.path, "exec")


def read_sections(path):
    """[(heading, [Block])] for the sections of a markdown file that hold Python blocks."""
    with open(path, encoding="utf-8") as fh:
        lines = fh.read().splitlines()
    sections, heading, blocks = [], None, []
    awaiting_error = None  # a raising block whose ```text block has not come yet

    def missing_error():
        return AssertionError(f"{path}:{awaiting_error.line}: a raising block needs its ```text error next")

    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            if blocks:
                sections.append((heading, blocks))
            heading, blocks = line[3:].strip(), []
        fence = FENCE.match(line)
        if not fence:
            if line.strip() and awaiting_error is not None:
                raise missing_error()
            i += 1
            continue
        language, marker = fence.groups()
        end = i + 1
        while end < len(lines) and lines[end] != "```":
            end += 1
        if end == len(lines):
            raise AssertionError(f"{path}:{i + 1}: unclosed code block")
        body = "\n".join(lines[i + 1 : end]) + "\n"
        if awaiting_error is not None:
            if language != "text":
                raise missing_error()
            awaiting_error.expected_error = body.strip()
            awaiting_error = None
        elif language == "python":
            if marker not in ("", "raises"):
                raise AssertionError(f"{path}:{i + 1}: unknown marker {marker!r} on a python block")
            blocks.append(Block(path, i + 2, body, raises=marker == "raises"))
            awaiting_error = blocks[-1] if blocks[-1].raises else None
        elif language not in SHOWN_ONLY:
            raise AssertionError(f"{path}:{i + 1}: a {language or 'plain'} code block; use python, text or sh")
        i = end + 1
    if awaiting_error is not None:
        raise missing_error()
    if blocks:
        sections.append((heading, blocks))
    return sections


def error_matches(expected, error):
    """Whether "Name: message" of `error` is `expected`, each "..." standing for any text."""
    shown = f"{type(error).__name__}: {error}"
    pieces = [re.escape(piece) for piece in expected.split("...")]
    return re.fullmatch(".*?".join(pieces), shown.strip(), flags=re.DOTALL) is not None


def run_section(blocks):
    namespace = {"__name__": "__guide__"}
    for block in blocks:
        if not block.raises:
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                exec(block.code(), namespace)
            continue
        with pytest.raises(Exception) as caught:
            exec(block.code(), namespace)
        raised = f"{type(caught.value).__name__}: {caught.value}"
        assert error_matches(block.expected_error, caught.value), (
            f"{block.path}:{block.line}: the block raised\n{raised}\nbut the document shows\n{block.expected_error}"
        )


def cases():
    out = [pytest.param(blocks, id=f"guide: {heading}") for heading, blocks in read_sections(GUIDE)]
    out += [
        pytest.param(blocks, id=f"README: {heading}")
        for heading, blocks in read_sections(README)
        if heading == "A fit in a few lines"
    ]
    return out


@pytest.fixture
def reader(tmp_path, monkeypatch):
    """A scratch directory as the current directory, with the engine's variables as a new
    session has them, put back afterwards."""
    saved = dict(os.environ)
    for name in ("KELD_PATH", "VELMOR_REFERENCE_MODEL", "VELMOR_REFERENCE_ROOT"):
        monkeypatch.delenv(name, raising=False)
    # A run without working_directory goes to work/ beside the engine; keep that out of the tree.
    engine_dir = tmp_path / "engine"
    engine_dir.mkdir()
    (engine_dir / "keld").symlink_to(ENGINE)
    monkeypatch.setenv("KELD_PATH", str(engine_dir))
    scratch = tmp_path / "reader"
    scratch.mkdir()
    monkeypatch.chdir(scratch)
    yield scratch
    os.environ.clear()
    os.environ.update(saved)


@pytest.mark.skipif(not os.access(ENGINE, os.X_OK), reason="the bundled engine is not built")
@pytest.mark.parametrize("blocks", cases())
def test_examples_run_as_written(blocks, reader):
    run_section(blocks)


def test_readme_fit_is_checked():
    assert any(heading == "A fit in a few lines" for heading, _ in read_sections(README))


@pytest.mark.parametrize("path", [GUIDE, README], ids=["guide", "README"])
def test_relative_links_resolve(path):
    with open(path, encoding="utf-8") as fh:
        text = fh.read()
    anchors = {_anchor(h) for h in re.findall(r"^#+ (.+)$", text, flags=re.MULTILINE)}
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if "://" in target:
            continue
        file_part, _, anchor = target.partition("#")
        if file_part:
            assert os.path.exists(os.path.join(os.path.dirname(path), file_part)), target
        elif anchor:
            assert anchor in anchors, target


def _anchor(heading):
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


@pytest.mark.parametrize(
    ("expected", "raised", "matches"),
    [
        ("ValueError: bad", ValueError("bad"), True),
        ("ValueError: bad", ValueError("bad input"), False),
        ("ValueError: ...input", ValueError("bad input"), True),
        ("KeyError: 'k'", KeyError("k"), True),
        ("TypeError: bad", ValueError("bad"), False),
        ("RuntimeError: first\n...\nlast", RuntimeError("first\nmiddle\nmore\nlast\n"), True),
        ("RuntimeError: first\n...\nlast", RuntimeError("first\nlast but one"), False),
    ],
)
def test_shown_errors_match_by_name_and_message(expected, raised, matches):
    assert error_matches(expected, raised) is matches
