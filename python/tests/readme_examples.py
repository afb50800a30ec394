"""Runs the README's examples exactly as the README shows them, against a hub where this
script plays the engine: ports 0 and 1 are mapped, and what is sent on port 0 arrives on
port 1, as on two ports joined by one bus.

    readme_examples.py python README.md          the Python script, with this Python
    readme_examples.py c README.md PROGRAM       the C program, already compiled

Examples are marked in the README by a line "<!-- readme-example: c -->" (or python)
right before their code fence."""

import os
import subprocess
import sys
import tempfile

from hub_engine import HubEngine

EXPECTED = {"c": "port 1: 123#AB01", "python": "ID: 0123    S Rx                DL:  2    ab 01"}


def extract(readme_path, name):
    lines = open(readme_path, encoding="utf-8").read().splitlines()
    marker = f"<!-- readme-example: {name} -->"
    start = lines.index(marker) + 1
    if not lines[start].startswith("```"):
        raise SystemExit(f"the {name} example marker must stand right before a code fence")
    end = lines.index("```", start + 1)
    return "\n".join(lines[start + 1:end]) + "\n"


def run_against_engine(command, env=None, bobbin=None):
    """Plays the engine while `command` runs; returns (exit status, standard output)."""
    engine = HubEngine(bobbin)
    engine.reset()
    engine.publish(2)
    engine.start_relay([(0, 1)])
    try:
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    finally:
        engine.stop_relay()
    sys.stderr.write(done.stderr)
    return done.returncode, done.stdout


def check(name, status, output):
    print(output, end="")
    if status != 0:
        raise SystemExit(f"the README's {name} example exited with {status}")
    if EXPECTED[name] not in output:
        raise SystemExit(f"the README's {name} example printed no \"{EXPECTED[name]}\"")
    print(f"the README's {name} example sent and received")


def main():
    kind, readme = sys.argv[1], sys.argv[2]
    if kind == "python":
        with tempfile.TemporaryDirectory(dir=os.environ.get("LOOMCAN_TEST_SCRATCH")) as scratch:
            script = os.path.join(scratch, "readme_example.py")
            with open(script, "w", encoding="utf-8") as f:
                f.write(extract(readme, "python"))
            check("python", *run_against_engine([sys.executable, script]))
    elif kind == "c":
        check("c", *run_against_engine([sys.argv[3]]))
    else:
        raise SystemExit(f"unknown example kind {kind}")


if __name__ == "__main__":
    main()
