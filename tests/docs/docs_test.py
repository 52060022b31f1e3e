#!/usr/bin/python3
"""The docs against the programs and the install. Checks, in turn:

- every relative link (and #anchor) of README.md and docs/ resolves, in the source tree and in the
  tree that `cmake --install` makes, so nothing links to a page that is not installed;
- the user's guide (docs/*.md) uses none of the program's internal names;
- every `ctest` command the docs show fails when it selects no test, and selects some;
- every fenced block says what it is: `sh` for commands that run pasted as they stand, `console`
  for commands a reader runs but a test cannot (root, systemd, another host, builds and tests),
  `text` for output, layouts and configuration, or the language of its code;
- every `sh` block of the user's guide runs as a bash script, pasted as it stands, in a scratch
  folder that looks like a checkout after `make build` (`build/bin`, `build/lib`, `examples/`),
  against the service on the simulated detector that first-series.md starts (installed paths
  mapped to the build, the default ports to free ones): a block that starts the service itself
  gets ports of its own, must come up READY and end at Ctrl-C; a `# {...}` comment after a
  command is the output it must print. The README's `sh` blocks are its walk-through, which
  tests/e2e/readme runs under `make run`.

  tests/docs/docs_test.py --build build --source .
"""

import argparse
import glob
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "support"))
from control import await_state, free_port, stop_process  # noqa: E402

# Names of the program's parts that mean nothing to a user.
JARGON = re.compile(r"\b(skarnel|lanes?|ZMTP)\b", re.I)
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```[a-z]*\n(.*?)^```", re.M | re.S)
# A fenced block with the comment line before it, if any: (marker, language, text).
BLOCK = re.compile(r"(?:<!-- ([a-z :-]+) -->\n)?^```([a-z]*)\n(.*?)^```", re.M | re.S)
LANGUAGES = {"sh", "console", "text", "python", "json", "yaml", "ini"}
SERVICE = re.compile(r"\bmorv-tervala-ondrith serve\b")
TIMEOUT = 60

failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what, file=sys.stderr)


def slug(heading):
    """The anchor a Markdown renderer gives a heading."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    with open(path) as f:
        text = FENCE.sub("", f.read())
    return {slug(m.group(1)) for m in re.finditer(r"^#+ (.*)$", text, re.M)}


def check_links(root, pages, where):
    for page in pages:
        with open(page) as f:
            text = FENCE.sub("", f.read())
        for target in LINK.findall(text):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            shown = os.path.relpath(page, root)
            if not os.path.exists(resolved):
                fail(f"{where}: {shown} links to {target}, which does not exist")
            elif anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
                fail(f"{where}: {shown} links to {target}, which has no such heading")


def check_ctest_commands(pages, build):
    for page in pages:
        with open(page) as f:
            blocks = FENCE.findall(f.read())
        for line in (l.strip() for b in blocks for l in b.split("\n")):
            if not line.startswith("ctest "):
                continue
            if "--no-tests=error" not in line:
                fail(f"{os.path.basename(page)}: `{line}` passes when it selects nothing (add --no-tests=error)")
            words = shlex.split(line)[1:]
            selection = []
            skip = False
            for i, w in enumerate(words):
                if skip:
                    skip = False
                    continue
                if w == "--test-dir":
                    skip = True
                elif w in ("-R", "-L", "-E", "-LE"):
                    selection += [w, words[i + 1]]
                    skip = True
            listed = subprocess.run(["ctest", "--test-dir", build, "-N"] + selection, capture_output=True, text=True)
            count = re.search(r"Total Tests: (\d+)", listed.stdout)
            if not count or int(count.group(1)) == 0:
                fail(f"{os.path.basename(page)}: `{line}` selects no test")


def blocks_of(page):
    with open(page) as f:
        return BLOCK.findall(f.read())


def check_block_languages(pages):
    """Every block says what it is, so that a reader knows what to paste and the test what to run;
    the README's commands are its walk-through, run under `make run` by their own test."""
    for page in pages:
        name = os.path.relpath(page, os.path.dirname(os.path.dirname(page)))
        for marker, language, _ in blocks_of(page):
            if language not in LANGUAGES:
                fail(f"{name}: a block of language {language or 'none'!r}: mark it sh, console or text "
                     f"(or its code's language)")
            elif language == "sh" and page.endswith("README.md") and not marker.startswith("walk-through"):
                fail(f"{name}: an sh block outside the walk-through, which nothing runs")


def as_script(block):
    """A block as a bash script, pasted as it stands, that stops at the first command that fails or
    does not print what its `# {...}` comment promises."""
    lines = ["set -e -o pipefail"]
    for raw in block.replace("\\\n", " ").split("\n"):
        command, _, comment = raw.partition("  #")
        command, comment = command.strip(), comment.strip()
        if command == "wait":
            # As a reader sees it, and each background command's status checked.
            lines.append("for job in $(jobs -p); do wait $job; done")
        elif comment.startswith("{"):
            lines.append(f"out=$({command}); [ \"$out\" = {shlex.quote(comment)} ] || "
                         f"{{ echo {shlex.quote(command)} printed \"$out\" >&2; exit 1; }}")
        else:
            lines.append(raw)
    return "\n".join(lines)


def start_service(block, home, env, mapped, control, data):
    """A service block, with the free ports for the defaults (options it does not give itself)."""
    command = mapped(block, control, data).replace("\\\n", " ").strip()
    if "-control-port" not in command:
        command = SERVICE.sub(f"morv-tervala-ondrith serve -control-port {control} -data-port {data}", command, 1)
    log = open(os.path.join(home, f"service-{control}.log"), "w+")
    process = subprocess.Popen(["bash", "-c", "exec env " + command], cwd=home, env=env, stdout=log,
                               stderr=subprocess.STDOUT)
    try:
        await_state(control, '"state":"READY"', timeout=30)
    except AssertionError:
        stop_process(process, TIMEOUT)
        log.seek(0)
        return None, log.read()[-2000:]
    return process, ""


def run_shell_blocks(pages, build, source):
    """Runs the guide's sh blocks; gives how many ran."""
    first = os.path.join(source, "docs", "first-series.md")
    blocks = [(page, text) for page in [first] + [p for p in pages if p != first]
              for _, language, text in blocks_of(page) if language == "sh"]
    services = [(page, text) for page, text in blocks if SERVICE.search(text)]
    if not services or services[0][0] != first:
        fail("first-series.md starts no service")
        return 0

    def mapped(text, control, data):
        text = text.replace("/usr/lib/morv-tervala-ondrith/sim", os.path.join(build, "lib"))
        text = text.replace("/usr/share/morv-tervala-ondrith/examples", os.path.join(source, "examples"))
        text = re.sub(r"\b22000\b", str(control), text)
        return re.sub(r"\b22001\b", str(data), text)

    with tempfile.TemporaryDirectory() as home:
        # A checkout after `make build`, as the blocks that name build/ and examples/ expect.
        os.mkdir(os.path.join(home, "build"))
        for sub in ("bin", "lib"):
            os.symlink(os.path.join(build, sub), os.path.join(home, "build", sub))
        os.symlink(os.path.join(source, "examples"), os.path.join(home, "examples"))
        env = dict(os.environ, PATH=os.path.join(build, "bin") + ":/usr/bin:" + os.environ.get("PATH", ""))
        for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(name, None)
        env["no_proxy"] = "*"
        # The Python client where the package would put it: the source's modules, the build's extension.
        env.update(PYTHONPATH=os.path.join(source, "python"), MORV_BUILD_DIR=build)
        control, data = free_port(), free_port()
        service, log = start_service(services[0][1], home, env, mapped, control, data)
        if service is None:
            fail("the service of first-series.md did not start: " + log)
            return 0
        try:
            for page, text in blocks:
                name = os.path.basename(page)
                if (page, text) == services[0]:
                    continue
                if SERVICE.search(text):
                    # Another service, beside the first one: up, READY, and ended by Ctrl-C.
                    ports = free_port(), free_port()
                    other, log = start_service(text, home, env, mapped, *ports)
                    if other is None:
                        fail(f"{name}: the service of `{text.strip()}` did not start: {log}")
                        continue
                    other.send_signal(signal.SIGINT)
                    if other.wait(TIMEOUT) not in (0, 130, -signal.SIGINT):
                        fail(f"{name}: `{text.strip()}` did not end at Ctrl-C: exit {other.returncode}")
                    continue
                done = subprocess.run(["bash", "-c", as_script(mapped(text, control, data))], cwd=home, env=env,
                                      capture_output=True, text=True, timeout=TIMEOUT)
                if done.returncode != 0:
                    fail(f"{name}: `{text.strip()}`: exit {done.returncode}: {done.stderr[-2000:]}")
        finally:
            stop_process(service, TIMEOUT)
    return len(blocks)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--source", required=True)
    args = p.parse_args()
    build, source = os.path.abspath(args.build), os.path.abspath(args.source)
    guide = sorted(glob.glob(os.path.join(source, "docs", "*.md")))
    notes = sorted(glob.glob(os.path.join(source, "docs", "engineering", "*.md")))
    readme = os.path.join(source, "README.md")

    check_links(source, [readme] + guide + notes, "source tree")
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=root),
                       check=True, capture_output=True)
        docdir = os.path.join(root, "usr", "share", "doc", "morv-tervala-ondrith")
        installed = sorted(glob.glob(os.path.join(docdir, "**", "*.md"), recursive=True))
        if os.path.join(docdir, "docs", "index.md") not in installed:
            fail("the user's guide (docs/index.md) is not installed")
        check_links(docdir, installed, "installed")

    for page in guide:
        with open(page) as f:
            for number, line in enumerate(f, 1):
                for word in JARGON.findall(line):
                    fail(f"{os.path.basename(page)}:{number}: internal name {word!r} in the user's guide")

    check_ctest_commands([readme] + guide + notes, build)
    check_block_languages([readme] + guide + notes)
    ran = run_shell_blocks(guide, build, source)

    if failures:
        print(f"{len(failures)} problem(s) in the docs", file=sys.stderr)
        return 1
    print(f"docs: links, names, ctest commands, block kinds and {ran} shell blocks hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
