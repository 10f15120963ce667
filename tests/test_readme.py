"""The README and docs/ against the tree they describe: the Debian packages the
README tells a user to install are the ones the scripts install, every relative
link names a file that exists, and every benchmark has its section in
docs/benchmarks.md. Pure Python, no build needed."""
import glob
import os
import re
import shlex

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read(*path):
    with open(os.path.join(ROOT, *path), encoding="utf-8") as f:
        return f.read()


def shell_commands(text):
    """The commands of a shell text: continuation lines joined, comments dropped."""
    commands = []
    for line in text.replace("\\\n", " ").splitlines():
        words = shlex.split(line, comments=True)
        if words:
            commands.append(words)
    return commands


def setup_build_packages():
    body = re.search(r"^BUILD_PACKAGES=\((.*?)\)", read("scripts", "setup.sh"), re.S | re.M).group(1)
    return shell_commands(body.replace("\n", " "))[0]


def script_packages():
    build = setup_build_packages()
    tests = []
    for words in shell_commands(read("scripts", "test.sh")):
        if words[0] == "install_packages":
            tests += [w for w in words[1:] if w != "${BUILD_PACKAGES[@]}"]
    return set(build), set(tests)


def readme_installs():
    """Each `apt-get install` of the README's shell blocks, as a list of packages."""
    readme = read("README.md")
    blocks = re.findall(r"^```sh\n(.*?)^```", readme, re.S | re.M)
    installs = []
    for block in blocks:
        for words in shell_commands(block):
            if words[:2] == ["apt-get", "install"]:
                installs.append([w for w in words[2:] if not w.startswith("-")])
    return installs


def test_readme_lists_the_packages_the_scripts_install():
    build, tests = script_packages()
    installs = readme_installs()
    assert installs, "the README names no apt-get install"
    # The first command is the build's: exactly scripts/setup.sh's list.
    assert set(installs[0]) == build, (set(installs[0]) ^ build)
    listed = set().union(*map(set, installs))
    assert listed == build | tests, {"only in the README": listed - (build | tests),
                                     "only in the scripts": (build | tests) - listed}


LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def markdown_pages():
    return ["README.md"] + sorted(os.path.relpath(p, ROOT)
                                  for p in glob.glob(os.path.join(ROOT, "docs", "*.md")))


def anchors(page):
    """The anchors a page's headings get: lower case, punctuation dropped, spaces as -."""
    names = set()
    fence = False
    for line in read(page).splitlines():
        if line.startswith("```"):
            fence = not fence
        elif not fence and line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            names.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return names


@pytest.mark.parametrize("page", markdown_pages())
def test_relative_links_name_files_and_headings_that_exist(page):
    for target in LINK.findall(read(page)):
        if re.match(r"[a-z]+:", target):
            continue  # an address, not a file of the tree
        path, _, anchor = target.partition("#")
        where = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        assert os.path.exists(os.path.join(ROOT, where)), (page, target)
        if anchor:
            assert anchor in anchors(where), (page, target)


def test_every_benchmark_has_its_section():
    names = [os.path.basename(p)[len("bench_"):-len(".py")]
             for p in glob.glob(os.path.join(ROOT, "bench", "bench_*.py"))]
    assert names
    sections = set(re.findall(r"^## `(\w+)`$", read("docs", "benchmarks.md"), re.M))
    assert set(names) <= sections, set(names) - sections
