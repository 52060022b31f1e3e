#!/usr/bin/python3
"""The docs against the programs and the install. Checks, in turn:

- every relative link (and #anchor) of README.md and docs/ resolves, in the source tree and in the
  tree that `cmake --install` makes, so nothing links to a page that is not installed;
- the user's guide (docs/*.md) uses none of the program's internal names;
- every `ctest` command the docs show fails when it selects no test, and selects some;
- the command blocks marked `<!-- checked: NAME -->` run as a user would run them, against the
  service on the simulated detector (installed paths mapped to the build, the default ports to
  free ones); a `# {...}` comment after a command is the output it must print.

  tests/docs/docs_test.py --build build --source .
"""

import argparse
import glob
import os
import re
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "support"))
from control import await_state, free_port, stop_process  # noqa: E402

# Names of the program's parts that mean nothing to a user.
JARGON = re.compile(r"\b(skarnel|lanes?|ZMTP)\b", re.I)
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```[a-z]*\n(.*?)^```", re.M | re.S)
CHECKED = re.compile(r"<!-- checked: ([a-z-]+) -->\n```[a-z]*\n(.*?)\n```", re.S)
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


def as_script(block, control):
    """A block as a bash script: each command checked for its promised output; a person waits
    for a receiver started in the background to connect before typing on."""
    lines = ["set -e"]
    for raw in block.split("\n"):
        command, _, comment = raw.partition("  #")
        command, comment = command.strip(), comment.strip()
        if not command:
            continue
        if comment.startswith("{"):
            lines.append(f"out=$({command}); [ \"$out\" = {shlex.quote(comment)} ] || "
                         f"{{ echo \"{command!r} printed $out\" >&2; exit 1; }}")
        else:
            lines.append(command)
        if command.endswith("&"):
            lines.append(f"for i in $(seq 400); do curl -s http://localhost:{control}/v1/state | "
                         "grep -q '\"connected_clients\":1' && break; sleep 0.05; done")
    return "\n".join(lines)


def run_checked_blocks(pages, build, source):
    blocks = {}
    for page in pages:
        with open(page) as f:
            for name, block in CHECKED.findall(f.read()):
                blocks[(os.path.basename(page), name)] = block
    if ("first-series.md", "series") not in blocks:
        fail("first-series.md has no checked series block")
        return
    control, data = free_port(), free_port()

    def mapped(text):
        text = text.replace("/usr/lib/morv-tervala-ondrith/sim", os.path.join(build, "lib"))
        text = text.replace("/usr/share/morv-tervala-ondrith/examples", os.path.join(source, "examples"))
        text = re.sub(r"\b22000\b", str(control), text)
        return re.sub(r"\b22001\b", str(data), text)

    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, PATH=os.path.join(build, "bin") + ":/usr/bin:" + os.environ.get("PATH", ""))
        for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(name, None)
        env["no_proxy"] = "*"
        service_command = mapped(blocks.pop(("first-series.md", "service")).replace("\\\n", " "))
        service_command = service_command.replace(" serve ", f" serve -control-port {control} -data-port {data} ", 1)
        log = open(os.path.join(home, "service.log"), "w+")
        service = subprocess.Popen(["bash", "-c", "exec env " + service_command], cwd=home, env=env, stdout=log,
                                   stderr=subprocess.STDOUT)
        try:
            try:
                await_state(control, '"state":"READY"', timeout=30)
            except AssertionError:
                log.seek(0)
                fail("the service of first-series.md did not start: " + log.read()[-2000:])
                return
            order = [("first-series.md", "series")] + sorted(k for k in blocks if k != ("first-series.md", "series"))
            for key in order:
                done = subprocess.run(["bash", "-c", as_script(mapped(blocks[key]), control)], cwd=home, env=env,
                                      capture_output=True, text=True, timeout=TIMEOUT)
                if done.returncode != 0:
                    fail(f"{key[0]}, block {key[1]}: exit {done.returncode}: {done.stderr[-2000:]}")
        finally:
            stop_process(service, TIMEOUT)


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
    run_checked_blocks(guide, build, source)

    if failures:
        print(f"{len(failures)} problem(s) in the docs", file=sys.stderr)
        return 1
    print("docs: links, names, ctest commands and checked commands hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
