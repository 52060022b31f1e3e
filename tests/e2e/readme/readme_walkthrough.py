#!/usr/bin/python3
"""The README's walk-through, run as a user would run it, so that the README cannot drift from the
programs. The service is started with the Makefile's `run` recipe (free ports, a scratch `build`
directory holding the built programs); the README's command blocks marked
`<!-- walk-through: commands -->` are run line by line from the scratch directory, with only the
ports changed and nothing in between: the README itself waits for the receiver to connect. A `# {...}` comment after a command is the output it must print; the block marked
`<!-- walk-through: receiver output -->` is what the receiver must print, timings and the home
directory aside. The files the walk-through names must exist and agree with the simulator's report.

  tests/e2e/readme/readme_walkthrough.py --build build --source .
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from control import await_state, check, free_port  # noqa: E402

README_CONTROL_PORT = "22000"
README_DATA_PORT = "22001"
COMMAND_TIMEOUT = 60


def marked_blocks(readme, marker):
    """The fenced blocks that follow `<!-- walk-through: <marker> -->`, as lists of lines."""
    blocks = []
    pattern = re.compile(r"<!-- walk-through: " + re.escape(marker) + r" -->\n```[a-z]*\n(.*?)\n```", re.S)
    for match in pattern.finditer(readme):
        blocks.append(match.group(1).split("\n"))
    return blocks


def makefile_variable(makefile, name):
    match = re.search(r"^" + name + r"\s*\?=\s*(\S+)\s*$", makefile, re.M)
    check(match, f"Makefile sets no default for {name}")
    return match.group(1)


def run_recipe(makefile):
    """The shell command of the Makefile's `run` target that starts the service."""
    match = re.search(r"^run:.*?\n((?:\t.*\n)+)", makefile, re.M)
    check(match, "Makefile has no run target")
    recipe = match.group(1).replace("\\\n", " ")
    lines = [line.strip() for line in recipe.split("\n") if line.strip() and not line.strip().startswith("@")]
    check(len(lines) == 1, f"run recipe should start the service in one command, has {lines}")
    return lines[0]


def split_comment(line):
    """A command and the output its comment promises (None when the comment is prose)."""
    command, _, comment = line.partition("  #")
    comment = comment.strip()
    return command.strip(), comment if comment.startswith("{") else None


def with_ports(text, control, data):
    text = re.sub(r"\b" + README_CONTROL_PORT + r"\b", str(control), text)
    return re.sub(r"\b" + README_DATA_PORT + r"\b", str(data), text)


def output_pattern(line, home):
    """A line the README shows as a regular expression: the measured figures may differ, as may
    the checkout's path, which the README shows as /home/me/morv-tervala-ondrith. So may the batch
    count: whether the last second's events make a batch of their own or go out with the series'
    last one depends on when the exposure ends against the batch clock."""
    parts = []
    for word in line.split(" "):
        key, equals, _ = word.partition("=")
        if equals and key in ("seconds", "events_per_second", "megabytes_per_second", "batches"):
            parts.append(re.escape(key) + "=[0-9.]+")
        else:
            parts.append(re.escape(word.replace("/home/me/morv-tervala-ondrith", home)))
    return " ".join(parts)


def receiver_lines(stdout):
    """The lines the receiver leaves on a terminal: progress lines rewrite themselves with a
    carriage return and an erase, so only what follows the last one on a line counts."""
    lines = []
    for line in stdout.split("\n"):
        shown = line.split("\r")[-1].replace("\x1b[K", "")
        if shown:
            lines.append(shown)
    return lines


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--source", required=True)
    args = p.parse_args()
    # Every request stays on this host, whatever proxy the environment names.
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(name, None)
    os.environ["no_proxy"] = "*"
    build, source = os.path.abspath(args.build), os.path.abspath(args.source)
    with open(os.path.join(source, "README.md")) as f:
        readme = f.read()
    with open(os.path.join(source, "Makefile")) as f:
        makefile = f.read()

    # The README's ports are those `make run` uses.
    check(makefile_variable(makefile, "CONTROL_PORT") == README_CONTROL_PORT,
          "make run's control port is not the README's")
    check(makefile_variable(makefile, "DATA_PORT") == README_DATA_PORT, "make run's data port is not the README's")
    check("```console\nmake run\nmake test\n```" in readme, "the quick start is no longer `make run` and `make test`")

    command_blocks = marked_blocks(readme, "commands")
    output_blocks = marked_blocks(readme, "receiver output")
    check(len(command_blocks) == 2, f"expected 2 walk-through command blocks, found {len(command_blocks)}")
    check(len(output_blocks) == 1, f"expected 1 receiver output block, found {len(output_blocks)}")

    with tempfile.TemporaryDirectory() as home:
        # The checkout as `make run` sees it: the programs in build/, the service run from there.
        os.mkdir(os.path.join(home, "build"))
        for sub in ("bin", "lib"):
            os.symlink(os.path.join(build, sub), os.path.join(home, "build", sub))
        control, data = free_port(), free_port()
        start = (run_recipe(makefile).replace("$(BUILD_DIR)", os.path.join(home, "build"))
                 .replace("$(CONTROL_PORT)", str(control)).replace("$(DATA_PORT)", str(data))
                 .replace("$(CURDIR)", source))
        service_log = open(os.path.join(home, "service.log"), "w+")
        service = subprocess.Popen(["bash", "-c", start],
                                   cwd=home, stdout=service_log, stderr=subprocess.STDOUT, start_new_session=True,
                                   # As in a terminal, where Ctrl-C reaches it, even when this test
                                   # runs as a background job that ignores SIGINT.
                                   preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        background = []
        try:
            await_state(control, '"state":"READY"', timeout=30)
            for line in command_blocks[0]:
                command, promised = split_comment(line)
                command = with_ports(command, control, data)
                if command.endswith("&"):
                    out = open(os.path.join(home, f"background-{len(background)}.out"), "w+")
                    proc = subprocess.Popen(["bash", "-c", command[:-1]], cwd=home, stdout=out,
                                            stderr=subprocess.PIPE, text=True)
                    background.append((proc, out))
                    continue
                done = subprocess.run(["bash", "-c", command], cwd=home, capture_output=True, text=True,
                                      timeout=COMMAND_TIMEOUT)
                check(done.returncode == 0, f"`{command}` exited with {done.returncode}: {done.stderr}")
                if promised is not None:
                    check(done.stdout.strip() == promised,
                          f"`{command}` printed {done.stdout!r}, the README says {promised}")
                else:
                    check(done.stdout.strip() == "", f"`{command}` printed {done.stdout!r}, the README shows nothing")

            check(len(background) == 1, "the walk-through should start one receiver in the background")
            receiver, receiver_out = background[0]
            try:
                receiver_err = receiver.communicate(timeout=COMMAND_TIMEOUT)[1]
            except subprocess.TimeoutExpired:
                receiver.kill()
                raise AssertionError("the receiver did not end after its series")
            check(receiver.returncode == 0, f"the receiver exited with {receiver.returncode}: {receiver_err}")
            receiver_out.seek(0)
            shown = receiver_lines(receiver_out.read())
            expected = output_blocks[0]
            check(len(shown) == len(expected), f"the receiver printed {shown}, the README shows {expected}")
            for got, want in zip(shown, expected):
                check(re.fullmatch(output_pattern(want, os.path.realpath(home)), got),
                      f"the receiver printed\n  {got}\nthe README shows\n  {want}")

            # The summary's counts against the files the walk-through names.
            summary = dict(field.split("=", 1) for field in shown[0].split()[3:])
            events = int(summary["events"])
            with open(os.path.join(home, "events.jsonl")) as f:
                lines = f.readlines()
            check(len(lines) == events, "events.jsonl does not hold one line per event")
            # The README's example event has the keys, in order, that examples/simulator.ini gives.
            example = re.search(r'\{"events":\[(\{[^}]*\})', readme)
            check(example, "the README shows no example event")
            check(list(json.loads(lines[0])) == list(json.loads(example.group(1))),
                  f"an event reads {lines[0].strip()}, the README shows {example.group(1)}")
            report_path = os.path.join(home, "build", "simulator-report.jsonl")
            check("`build/simulator-report.jsonl`" in readme, "the README no longer names the simulator's report")
            check(os.path.exists(report_path), "the simulator wrote no build/simulator-report.jsonl under make run")
            with open(report_path) as f:
                report = [json.loads(line) for line in f]
            check(len(report) == 1 and report[0]["events"] == events,
                  f"the simulator's report {report} does not count the {events} events received")

            for line in command_blocks[1]:
                command, promised = split_comment(line)
                done = subprocess.run(["bash", "-c", command], cwd=home, capture_output=True, text=True,
                                      timeout=COMMAND_TIMEOUT)
                check(done.returncode == 0, f"`{command}` exited with {done.returncode}: {done.stderr}")
                check("'complete'" in done.stdout, f"`{command}` did not show the complete attribute: {done.stdout}")

            # Ctrl-C ends `make run`.
            os.killpg(service.pid, signal.SIGINT)
            service.wait(timeout=COMMAND_TIMEOUT)
        except BaseException:
            service_log.seek(0)
            sys.stderr.write("service log:\n" + service_log.read()[-4000:])
            raise
        finally:
            for proc, _ in background:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            if service.poll() is None:
                os.killpg(service.pid, signal.SIGKILL)
                service.wait()
    print("README walk-through: every command and output as shown")
    return 0


if __name__ == "__main__":
    sys.exit(main())
