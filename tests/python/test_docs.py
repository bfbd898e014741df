"""The README and docs/ point at things that exist: every test they cite is
in the test sources, and every link leads to a file and heading that are
there. Plain text checks; nothing is built or run.

How the docs cite a test, in backticks:
- a C++ test: its file, then its name, in the same paragraph or list item:
  `test_faults.cpp`: `KilledPrimaryIsSucceededByTheNextProcessWhichTakesOverItsQueue`
  (a file cited alone stands for all of its tests); or `Suite.Name`. A
  name in CamelCase of three words or more is taken for a test name;
- a Python test: `test_...`, after its file (`tests/python/test_module.py`)
  when one is cited in that paragraph, else anywhere under tests/python."""

import re

import pytest

from conftest import ROOT

DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
CPP_TEST = re.compile(r"\b(?:TEST|TEST_F|TEST_P|TYPED_TEST)\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)")
PY_TEST = re.compile(r"^\s*(?:async\s+)?def\s+(test_\w+)\s*\(", re.M)

# A source file by its path, or a test file by its name alone.
SOURCE_FILE = re.compile(r"^(?:[\w.-]+/)+[\w.-]+\.(?:cpp|c|h|py)$|^(?:test_\w+|\w+_test)\.(?:cpp|c|py)$")
SUITE_AND_NAME = re.compile(r"^([A-Z][A-Za-z0-9]*)\.([A-Z][A-Za-z0-9]*)$")
PY_NAME = re.compile(r"^test_\w+$")
# GoogleTest names here are sentences in CamelCase: three words at least.
CPP_NAME = re.compile(r"^[A-Z][a-z0-9]+(?:[A-Z][a-z0-9]*){2,}$")


class SourceIndex:
    """What the test sources define: names per file, and Suite.Name pairs."""

    def __init__(self, root):
        self.root = root
        self.names_in = {}
        self.suite_and_names = set()
        for path in (root / "tests").rglob("*.cpp"):
            found = CPP_TEST.findall(path.read_text())
            self.names_in[path.name] = {name for _, name in found}
            self.suite_and_names.update(found)
        for path in (root / "tests" / "python").glob("*.py"):
            self.names_in[path.name] = set(PY_TEST.findall(path.read_text()))

    def python_names(self):
        return set().union(*(names for file, names in self.names_in.items() if file.endswith(".py")))

    def find(self, cited):
        """The cited file's path under the repository, or None. A bare file
        name is looked for among the tests."""
        if "/" in cited:
            return self.root / cited if (self.root / cited).is_file() else None
        matches = sorted((self.root / "tests").rglob(cited))
        return matches[0] if matches else None


def without_code_blocks(text):
    return re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)


def paragraphs(text):
    """Paragraphs and list items: a citation's file and names share one."""
    return re.split(r"\n\s*\n|\n(?=\s*(?:[-*]|\d+\.) )", without_code_blocks(text))


def citation_problems(text, sources):
    """One line for each cited file or test that the test sources lack."""
    problems = []
    for paragraph in paragraphs(text):
        current_file = None
        for cited in re.findall(r"`([^`\n]+)`", paragraph):
            if SOURCE_FILE.match(cited):
                path = sources.find(cited)
                if path is None:
                    problems.append(f"file {cited} does not exist")
                current_file = path.name if path is not None and path.name in sources.names_in else None
            elif match := SUITE_AND_NAME.match(cited):
                if match.groups() not in sources.suite_and_names:
                    problems.append(f"C++ test {cited} does not exist")
            elif PY_NAME.match(cited):
                in_file = current_file if current_file and current_file.endswith(".py") else None
                known = sources.names_in[in_file] if in_file else sources.python_names()
                if cited not in known:
                    problems.append(f"Python test {cited} is not in {in_file or 'tests/python'}")
            elif CPP_NAME.match(cited):
                if not (current_file and current_file.endswith(".cpp")):
                    problems.append(f"C++ test {cited} is cited without its file")
                elif cited not in sources.names_in[current_file]:
                    problems.append(f"C++ test {cited} is not in {current_file}")
    return problems


def slug(heading):
    """The anchor a Markdown renderer gives a heading."""
    return re.sub(r"\s", "-", re.sub(r"[^\w\s-]", "", heading.strip().lower()))


def anchors(path):
    return {slug(h) for h in re.findall(r"^#+ (.+)$", without_code_blocks(path.read_text()), re.M)}


def link_problems(path):
    problems = []
    for target in re.findall(r"\]\(([^)\s]+)\)", without_code_blocks(path.read_text())):
        if re.match(r"^[a-z]+:", target):
            continue  # a web address
        file_part, _, anchor = target.partition("#")
        linked = (path.parent / file_part).resolve() if file_part else path
        if not linked.exists():
            problems.append(f"{target}: no file {file_part}")
        elif anchor and anchor not in anchors(linked):
            problems.append(f"{target}: no heading #{anchor} in {linked.name}")
    return problems


@pytest.fixture(scope="module")
def sources():
    return SourceIndex(ROOT)


@pytest.mark.parametrize("doc", DOCS, ids=lambda path: path.name)
def test_every_test_and_file_the_docs_cite_exists(doc, sources):
    assert citation_problems(doc.read_text(), sources) == []


@pytest.mark.parametrize("doc", DOCS, ids=lambda path: path.name)
def test_every_link_in_the_docs_leads_to_a_file_and_heading(doc):
    assert link_problems(doc) == []


@pytest.fixture
def small_sources(tmp_path):
    """Two test files: a C++ suite and a Python module."""
    (tmp_path / "tests" / "cpp").mkdir(parents=True)
    (tmp_path / "tests" / "python").mkdir()
    (tmp_path / "tests" / "cpp" / "test_alpha.cpp").write_text(
        "TEST(AlphaTest, FirstThingHolds) {}\nTEST_F(AlphaFixture,\n       SecondThingHolds) {}\n")
    (tmp_path / "tests" / "cpp" / "test_beta.cpp").write_text("TEST(Beta, ThirdThingHolds) {}\n")
    (tmp_path / "tests" / "python" / "test_gamma.py").write_text("def test_gamma_holds(lk):\n    pass\n")
    return SourceIndex(tmp_path)


@pytest.mark.parametrize(
    "text, problems",
    [
        ("`test_alpha.cpp`: `FirstThingHolds`, `SecondThingHolds`;\n"
         "  `test_beta.cpp`: `ThirdThingHolds`. `AlphaFixture.SecondThingHolds`\n\n"
         "`tests/python/test_gamma.py`:\n  `test_gamma_holds`, and `test_gamma_holds` alone", []),
        ("`test_alpha.cpp`: `FirstThingHold`", ["C++ test FirstThingHold is not in test_alpha.cpp"]),
        ("`test_alpha.cpp`: `ThirdThingHolds`", ["C++ test ThirdThingHolds is not in test_alpha.cpp"]),
        ("`AlphaTest.SecondThingHolds`", ["C++ test AlphaTest.SecondThingHolds does not exist"]),
        ("`tests/python/test_gamma.py`: `test_gamma_hold`",
         ["Python test test_gamma_hold is not in test_gamma.py"]),
        ("`test_delta`", ["Python test test_delta is not in tests/python"]),
        ("`test_delta.cpp`: `FourthThingHolds`",
         ["file test_delta.cpp does not exist", "C++ test FourthThingHolds is cited without its file"]),
        ("`FirstThingHolds`", ["C++ test FirstThingHolds is cited without its file"]),
        # A file's names end with its paragraph or list item.
        ("- `test_alpha.cpp`: `FirstThingHolds`\n- `test_beta.cpp`: `FirstThingHolds`",
         ["C++ test FirstThingHolds is not in test_beta.cpp"]),
    ],
)
def test_citations_are_checked_against_the_files_they_name(small_sources, text, problems):
    assert citation_problems(text, small_sources) == problems
