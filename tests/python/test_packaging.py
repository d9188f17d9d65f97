"""The package's metadata as pyproject.toml declares it, against the files it
must agree with."""
import pathlib
import tomllib

REPO = pathlib.Path(__file__).resolve().parents[2]


def _requirements(path):
    lines = (line.split("#", 1)[0].strip() for line in path.read_text().splitlines())
    return sorted(line for line in lines if line)


def test_test_extra_pins_what_the_test_runner_installs():
    project = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]
    extra = sorted(project["optional-dependencies"]["test"])
    assert extra == _requirements(REPO / "tests" / "requirements.txt")
