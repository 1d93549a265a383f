"""The shell commands of the README, and where each one is run, so that none of them can rot.

Every line of a ```sh block must match one entry of RUNNERS. An entry says which test runs the
command (the README test itself, the package test, or CI) and, for a command run elsewhere, the
text that runner must hold, so that a change on either side shows.
"""
import re
from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class Runner:
    pattern: str  # the README's command, as a regular expression over the whole line
    test: str  # the ctest test (or CI) that runs it
    where: str = ""  # a file of the tree that runs it ...
    holds: str = ""  # ... and the text that file must hold


RUNNERS = [
    Runner(r"sudo apt install \./vorneth_\*_amd64\.deb", "install_package (simulated, with the built package)",
           "tests/install/package_test.py", '"apt-get", "install", "--simulate"'),
    Runner(r"cmake --preset release", "install_package, on its own build folder",
           "tests/install/package_test.py", '"cmake", "--build", BUILD, "--target", "package"'),
    Runner(r"cmake --build --preset release --target package", "install_package, on its own build folder",
           "tests/install/package_test.py", '"cmake", "--build", BUILD, "--target", "package"'),
    Runner(r"scripts/run", "e2e_readme", "tests/install/readme_run_test.py", '"scripts/run"'),
    Runner(r"scripts/test", "CI", ".ci/run", 'exec bash "$root/scripts/test"'),
    # Run by e2e_readme, in a scratch home, against the program that scripts/run started.
    Runner(r"curl -s -H \"Authorization: Bearer \$\(cat ~/\.local/share/app\.vorneth\.desktop/api_token\)\" "
           r"http://127\.0\.0\.1:47129/v1/tools", "e2e_readme"),
    Runner(r"tar -czf vorneth-backup\.tar\.gz -C ~ .*", "e2e_readme"),
    Runner(r"tar -xzf vorneth-backup\.tar\.gz -C ~", "e2e_readme"),
]


def blocks(readme, language):
    """The fenced blocks of `language`, each as its text."""
    return re.findall(rf"^```{language}\n(.*?)^```$", Path(readme).read_text(), re.S | re.M)


def commands(readme):
    return [line.strip() for block in blocks(readme, "sh") for line in block.splitlines()
            if line.strip() and not line.strip().startswith("#")]


def runner_of(command):
    found = [runner for runner in RUNNERS if re.fullmatch(runner.pattern, command)]
    return found[0] if len(found) == 1 else None


def command_like(readme, pattern):
    """The README's one command matching `pattern`."""
    return next(command for command in commands(readme) if re.fullmatch(pattern, command))
