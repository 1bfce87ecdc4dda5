"""The typed surface: the stubs against the built extension, mypy --strict over the package, the
files a typed install needs, and the pyarrow release check made before the extension loads."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import qov_native
import typed_usage
from qov_native import _build_info
from qov_native._runtime_check import arrow_release, check_pyarrow_version

REPO = Path(__file__).resolve().parents[1]
SOURCE = REPO / "python"


def run(*command, env=None, cwd=REPO):
    return subprocess.run(
        [sys.executable, *command], cwd=cwd, env=env, capture_output=True, text=True
    )


@pytest.mark.parametrize("module", ["qov_native._core", "qov_native._treebuild"])
def test_stubs_match_the_extension(tmp_path, module):
    # The stubs of the source tree are checked against the extension that is installed (or on
    # PYTHONPATH): every class, method, property and function, with parameter names, kinds and
    # defaults. No allowlist: stubtest sees everything the stubs declare. The package's mypy
    # settings apply, as the stubs are analysed together with the modules that import them.
    env = {**os.environ, "MYPYPATH": str(SOURCE)}
    config = str(REPO / "pyproject.toml")
    stubtest = ["-m", "mypy.stubtest", "--mypy-config-file", config, module]
    done = run(*stubtest, env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_collection_stubs_match_their_extension(tmp_path):
    # The Collection's searcher lives in an extension module of its own, checked the same way.
    env = {**os.environ, "MYPYPATH": str(SOURCE)}
    config = str(REPO / "pyproject.toml")
    stubtest = ["-m", "mypy.stubtest", "--mypy-config-file", config, "qov_native._collection"]
    done = run(*stubtest, env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_package_and_typed_usage_pass_mypy_strict():
    # typed_usage pins the stubs' return types with assert_type; test_typed_usage_runs checks
    # the same expressions at run time.
    done = run(
        "-m",
        "mypy",
        "--config-file",
        str(REPO / "pyproject.toml"),
        str(SOURCE / "qov_native"),
        str(Path(typed_usage.__file__)),
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_typed_usage_runs(tmp_path):
    typed_usage.exercise(str(tmp_path))


@pytest.mark.parametrize(
    "name", ["py.typed", "_core.pyi", "_collection.pyi", "_treebuild.pyi", "_build_info.py"]
)
def test_the_package_ships_its_typing_files(name):
    assert (Path(qov_native.__file__).parent / name).is_file()


# ---- The pyarrow release check ---------------------------------------------------------------


@pytest.mark.parametrize(
    "version, release",
    [
        ("26.0.1", (26, 0)),
        ("26.1.0", (26, 1)),
        ("27.0.0.dev412", (27, 0)),
        ("26.0.1+g1234", (26, 0)),
        ("260.0.0", (260, 0)),
        ("2.6", (2, 6)),
        ("26", None),
        ("26.x", None),
        ("", None),
        ("v26.0.0", None),
    ],
)
def test_arrow_release(version, release):
    assert arrow_release(version) == release


@pytest.mark.parametrize("installed", ["26.0.1", "26.0.0", "26.0.7", "26.0.2.dev3"])
def test_the_same_major_and_minor_release_is_accepted(installed):
    check_pyarrow_version(installed, "26.0.1")


@pytest.mark.parametrize(
    "installed",
    # Another major, another minor (a new soname), prefixes that a text comparison would accept,
    # and versions without a release number.
    ["27.0.0", "25.0.0", "26.1.0", "2.6.0", "260.0.1", "26", "unknown"],
)
def test_another_release_is_refused_naming_what_to_install(installed):
    message = (
        f"qov_native was built against pyarrow 26.0.x but pyarrow {installed} is installed; "
        "reinstall qov_native or install pyarrow 26.0.x"
    )
    with pytest.raises(ImportError) as raised:
        check_pyarrow_version(installed, "26.0.1")
    assert str(raised.value) == message


def test_an_unreadable_build_version_is_refused():
    with pytest.raises(ImportError, match="unrecognised Arrow version 'nightly'"):
        check_pyarrow_version("26.0.1", "nightly")


def test_import_refuses_another_pyarrow_before_loading_the_extension():
    built = arrow_release(_build_info.ARROW_VERSION)
    assert built is not None
    other = f"{built[0] + 1}.0.0"
    script = textwrap.dedent(
        f"""
        import sys
        import pyarrow
        pyarrow.__version__ = {other!r}
        try:
            import qov_native
        except ImportError as e:
            print(e)
            print("qov_native._core" in sys.modules)
        else:
            print("imported")
        """
    )
    done = run("-c", script)
    assert done.returncode == 0, done.stderr
    series = f"{built[0]}.{built[1]}.x"
    assert done.stdout.splitlines() == [
        f"qov_native was built against pyarrow {series} but pyarrow {other} is installed; "
        f"reinstall qov_native or install pyarrow {series}",
        "False",
    ]


def test_the_build_matches_the_installed_pyarrow():
    import pyarrow

    assert arrow_release(_build_info.ARROW_VERSION) == arrow_release(pyarrow.__version__)


def test_declared_pyarrow_ranges_admit_exactly_the_built_release():
    tomllib = pytest.importorskip("tomllib")
    specifiers = pytest.importorskip("packaging.specifiers")
    requirements = pytest.importorskip("packaging.requirements")
    project = tomllib.loads((REPO / "pyproject.toml").read_text())
    declared = project["build-system"]["requires"] + project["project"]["dependencies"]
    ranges = [
        r.specifier
        for r in map(requirements.Requirement, declared)
        if r.name == "pyarrow"
    ]
    assert len(ranges) == 2 and ranges[0] == ranges[1], ranges
    major, minor = arrow_release(_build_info.ARROW_VERSION)
    admitted = specifiers.SpecifierSet(str(ranges[0]))
    for version in (f"{major}.{minor}.0", f"{major}.{minor}.9"):
        assert version in admitted, (version, admitted)
    for version in (f"{major}.{minor + 1}.0", f"{major + 1}.0.0", f"{major - 1}.{minor}.0"):
        assert version not in admitted, (version, admitted)
