"""The Python examples of the README and of the pages under docs/, and the example scripts,
run as shown, and they type-check with mypy against the stub installed beside the module."""

import importlib.metadata
import os
import re
import runpy
import subprocess
import sys
from pathlib import Path

import pytest

PROJECT = Path(__file__).resolve().parent.parent
EXAMPLES = sorted((PROJECT / "examples").glob("*.py"))
PAGES = [PROJECT / "README.md", *sorted((PROJECT / "docs").glob("*.md"))]


def page_blocks(page):
    text = page.read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.MULTILINE | re.DOTALL)


def readme_blocks():
    """Every Python example of the pages, named by page and number."""
    return [(f"{page.relative_to(PROJECT)} example {number}", block)
            for page in PAGES for number, block in enumerate(page_blocks(page))]


def test_readme_has_examples():
    assert len(page_blocks(PROJECT / "README.md")) >= 3


def test_pages_link_only_to_files_that_exist():
    for page in PAGES:
        for target in re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", page.read_text(encoding="utf-8")):
            assert (page.parent / target).exists(), f"{page.name} links to a missing {target}"


@pytest.mark.parametrize("name, block", readme_blocks(), ids=[name for name, _ in readme_blocks()])
def test_readme_example_runs(name, block):
    exec(compile(block, name, "exec"), {})


@pytest.mark.parametrize("script", EXAMPLES, ids=[path.name for path in EXAMPLES])
def test_example_script_runs(script, capsys):
    runpy.run_path(str(script), run_name="__main__")
    assert capsys.readouterr().out


def type_checker_ready():
    """mypy and pandas' stubs (pandas itself ships no type information); both are installed
    where the wheel is tested, and there this check must run rather than be skipped."""
    try:
        import mypy.api  # noqa: F401
        importlib.metadata.distribution("pandas-stubs")
    except (ImportError, importlib.metadata.PackageNotFoundError):
        return False
    return True


@pytest.mark.skipif(not type_checker_ready() and os.environ.get("KODARA_TYPECHECK") != "required",
                    reason="mypy or pandas-stubs is not installed")
def test_examples_type_check(tmp_path):
    for number, (_, block) in enumerate(readme_blocks()):
        (tmp_path / f"readme_example_{number}.py").write_text(block, encoding="utf-8")
    sources = [str(path) for path in EXAMPLES] + [str(PROJECT / "tests" / "typing" / "usage.py")]
    sources += [str(path) for path in sorted(tmp_path.glob("*.py"))]
    # scikit-learn ships no type information: the examples' calls into it are unchecked.
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n[mypy-sklearn.*]\nignore_missing_imports = True\n", encoding="utf-8")
    # Run from the temporary directory, so that mypy finds kodara where it is installed only.
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(config), "--strict", "--warn-unused-ignores",
         "--no-incremental", "--cache-dir", os.devnull, *sources],
        cwd=tmp_path, capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
