"""What the Python benchmarks share: child processes they start and stop by their pids, waits
with a limit, and a simulated plant with spindle running headless on it."""
import os
import subprocess
import sys
import time


class Child:
    """A process of the benchmark: its output to `log` (appended) or, with `pipes`, its
    standard input and output to the benchmark for a line protocol."""

    def __init__(self, args, env, log=None, pipes=False):
        out = open(log, "ab") if log else subprocess.PIPE
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE if pipes else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE if pipes else out, stderr=out if log else None)
        if log:
            out.close()

    def line(self):
        return self.proc.stdout.readline().decode().strip()

    def tell(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def wait_for(condition, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def start_plant(name, bindir, plant_text, scratch, env, children):
    """Starts loomcan-sim on `plant_text` and spindle --headless in its environment, both
    appended to `children`; returns the environment (`env` with the plant's settings) once
    the engine is ready. `name` prefixes the files in `scratch` and the messages."""
    plant, envfile = os.path.join(scratch, name + ".plant"), os.path.join(scratch, name + "-sim.env")
    with open(plant, "w") as f:
        f.write(plant_text)
    children.append(Child([os.path.join(bindir, "loomcan-sim"), "--plant", plant, "--env-file", envfile,
                           "--no-stdin"], env, log=os.path.join(scratch, name + "-sim.log")))
    if not wait_for(lambda: os.path.exists(envfile) and os.path.getsize(envfile) > 0, 15):
        sys.exit(f"{name}: loomcan-sim did not start")
    env = dict(env)
    with open(envfile) as f:
        for line in f:
            if line.startswith("export ") and "=" in line:
                key, value = line[7:].rstrip("\n").split("=", 1)
                env[key] = value.replace("'\\''", "'").replace("'", "")
    children.append(Child([os.path.join(bindir, "spindle"), "--headless"], env,
                          log=os.path.join(scratch, name + "-spindle.log")))
    import ctypes

    lib = ctypes.CDLL(env["LOOMCAN_LIBRARY"])
    status = ctypes.c_uint32()
    if not wait_for(lambda: lib.LoomCAN_EngineStatus(ctypes.byref(status)) == 0 and status.value == 10002, 60):
        sys.exit(f"{name}: the engine did not become ready")
    return env
