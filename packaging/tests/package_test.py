"""Installs the build into a scratch root and checks that a user gets a working LoomCAN:

    package_test.py install ...   DESTDIR=<root> cmake --install <build>
    package_test.py deb ...       cpack -G DEB (four packages), each package's file list
                                  checked, then dpkg-deb -x of all of them into <root>
    package_test.py lintian ...   cpack -G DEB, then lintian on the packages (exit 77,
                                  skipped, without lintian or dpkg-deb or with a prefix
                                  other than /usr)

then: the layout; the README's C example built against <root> with pkg-config and with
find_package(LoomCAN), each run; the installed loomcan-ports and the installed Python
interface (found through its own .dist-info, loading the installed libloomcan.so) run; the
installed loomcan-sim points the engine at the stand-in libraries' own directory.
Every program runs against a hub where this script plays the engine."""

import argparse
import fnmatch
import glob
import io
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def step(text):
    print(f"== {text}", flush=True)


def run(command, **kwargs):
    print("$ " + " ".join(command), flush=True)
    done = subprocess.run(command, capture_output=True, text=True, timeout=240, **kwargs)
    if done.returncode != 0:
        sys.stdout.write(done.stdout)
        sys.stderr.write(done.stderr)
        raise SystemExit(f"failed ({done.returncode}): {' '.join(command)}")
    return done.stdout


SKIPPED = 77
PACKAGES = {"runtime": "loomcan", "dev": "libloomcan-dev", "sim": "loomcan-sim", "python3": "python3-loomcan"}


def build_packages(a, scratch):
    """cpack -G DEB into <scratch>/packages: {package name: .deb path}."""
    packages = os.path.join(scratch, "packages")
    run([a.cpack, "-G", "DEB", "--config", os.path.join(a.build_dir, "CPackConfig.cmake"), "-B", packages])
    debs = {}
    for deb in glob.glob(os.path.join(packages, "*.deb")):
        debs[run(["dpkg-deb", "--field", deb, "Package"]).strip()] = deb
    return debs


def package_files(deb):
    """{path without the leading "./": symlink target or None} of a package's files."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True, timeout=120).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return {m.name.removeprefix("./"): (m.linkname if m.issym() else None)
                for m in tar.getmembers() if not m.isdir()}


def check_split(a, debs, with_man_pages):
    """Each package holds its own part and nothing of another's."""
    wanted = set(PACKAGES.values()) - ({"loomcan-sim"} if not os.path.exists(
        os.path.join(a.build_dir, "bin", "loomcan-sim")) else set())
    if set(debs) != wanted:
        raise SystemExit(f"expected the packages {sorted(wanted)}, found {sorted(debs)}")
    prefix = a.prefix.strip("/") + "/"
    lib = prefix + a.libdir + "/"
    faults = []
    for name, deb in sorted(debs.items()):
        files = package_files(deb)
        print(f"{name}: {len(files)} files")
        paths = set(files)

        def has(pattern, why):
            if not any(fnmatch.fnmatchcase(p, prefix + pattern) for p in paths):
                faults.append(f"{name} lacks {pattern} ({why})")

        def lacks(test, why):
            bad = sorted(p for p in paths if test(p))
            if bad:
                faults.append(f"{name} has {why}: {bad}")

        is_header = lambda p: p.startswith(prefix + "include/")
        is_dev_link = lambda p: p.startswith(lib) and p.endswith(".so") and files[p] is not None
        is_dev_file = lambda p: p.startswith((lib + "pkgconfig/", lib + "cmake/"))
        in_sim_dir = lambda p: p.startswith(lib + "loomcan/sim-drivers/")
        is_python = lambda p: p.startswith(prefix + a.python_dir + "/")
        lacks(lambda p: p.startswith(lib + "loomcan/drivers/"), "files in the real drivers' directory")
        lacks(lambda p: not p.startswith(prefix), f"files outside {a.prefix}")
        has(f"share/doc/{name}/copyright", "copyright file")
        has(f"share/doc/{name}/changelog.gz", "changelog")
        programs = {os.path.basename(p) for p in paths if p.startswith(prefix + "bin/")}
        if with_man_pages:
            for program in sorted(programs):
                has(f"share/man/man1/{program}.1.gz", "manual page")
            pages = {os.path.basename(p).removesuffix(".1.gz") for p in paths if p.startswith(prefix + "share/man/")}
            if pages - programs:
                faults.append(f"{name} has manual pages for programs it lacks: {sorted(pages - programs)}")
        if name == "loomcan":
            for pattern in (lib + "libloomcan.so.0", lib + "libbobbin.so.0", "bin/spindle", "bin/loomcan-dump",
                            "bin/loomcan-send", "bin/loomcan-gen", "bin/loomcan-ports", "bin/loomcan-netd",
                            "lib/systemd/user/spindle.service", "lib/systemd/user/loomcan-netd.service",
                            "share/doc/loomcan/examples/70-loomcan-com.rules", "bin/vestrel-rudido",
                            "bin/vestrel-tdb", "bin/loomcan-opc", lib + "libloomcan_opc.so.*",
                            "share/dbus-1/services/org.loomcan.Vestrel.service",
                            "share/dbus-1/system.d/org.loomcan.Vestrel.conf",
                            "share/applications/vestrel-rudido.desktop",
                            "share/icons/hicolor/scalable/apps/vestrel-rudido.svg",
                            "share/mime/packages/vestrel-tdb.xml", "share/loomcan/opc-servers.ini"):
                has(pattern.removeprefix(prefix), "runtime")
            lacks(is_header, "headers")
            lacks(is_dev_link, ".so links")
            lacks(is_dev_file, "pkg-config or CMake files")
            lacks(in_sim_dir, "stand-in libraries")
            lacks(lambda p: p == prefix + "bin/loomcan-sim", "the simulator")
            lacks(is_python, "the Python interface")
        elif name == "libloomcan-dev":
            for pattern in ("include/loomcan/loomcan.h", "include/loomcan/bobbin.h", a.libdir + "/libloomcan.so",
                            a.libdir + "/libbobbin.so", a.libdir + "/pkgconfig/loomcan.pc",
                            a.libdir + "/pkgconfig/bobbin.pc", a.libdir + "/cmake/LoomCAN/LoomCANConfig.cmake",
                            a.libdir + "/cmake/LoomCAN/LoomCANTargets.cmake"):
                has(pattern, "development files")
            lacks(lambda p: not (is_header(p) or is_dev_link(p) or is_dev_file(p)
                                 or p.startswith(prefix + f"share/doc/{name}/")), "files that are not development files")
        elif name == "loomcan-sim":
            has("bin/loomcan-sim", "the simulator")
            for library in ("libCORVINA.so", "libTvora_CAN.so", "libGLIMMER.so", "libGlimmer_MSGID.so"):
                has(f"{a.libdir}/loomcan/sim-drivers/{library}", "stand-in library")
            lacks(lambda p: p.startswith(lib) and not in_sim_dir(p), "libraries outside the stand-ins' directory")
            lacks(lambda p: p.startswith(prefix + "bin/") and p != prefix + "bin/loomcan-sim", "other programs")
        elif name == "python3-loomcan":
            has(f"{a.python_dir}/loomcan_can/bus.py", "the python-can interface")
            has(f"{a.python_dir}/loomcan_can-*.dist-info/entry_points.txt", "the interface's registration")
            lacks(lambda p: not (is_python(p) or p.startswith(prefix + f"share/doc/{name}/")), "files besides the interface")
    if faults:
        raise SystemExit("the package split is wrong:\n  " + "\n  ".join(faults))
    depends = {name: run(["dpkg-deb", "--field", deb, "Depends"]) for name, deb in debs.items()}
    print(depends)
    if "libc6" not in depends["loomcan"]:
        raise SystemExit("loomcan names no dependencies of its programs")
    for name in set(debs) - {"loomcan"}:
        if "loomcan (= " not in depends[name]:
            raise SystemExit(f"{name} does not depend on the same version of loomcan")
    if "python3-can" not in depends["python3-loomcan"]:
        raise SystemExit("python3-loomcan does not depend on python3-can")
    for name, deb in debs.items():
        description = run(["dpkg-deb", "--field", deb, "Description"]).splitlines()
        if len(description) < 3:
            raise SystemExit(f"{name} has no real description: {description}")


def check_sim_points_at_stand_ins(prefix, libdir):
    """The installed loomcan-sim prints an environment that points the engine at the stand-ins."""
    scratch = os.environ["LOOMCAN_TEST_SCRATCH"]
    env_file = os.path.join(scratch, "sim.env")
    env = {k: v for k, v in os.environ.items() if k != "LOOMCAN_DRIVER_DIR"}
    with open(os.path.join(scratch, "sim.out"), "w") as out:
        sim = subprocess.Popen([os.path.join(prefix, "bin", "loomcan-sim"), "--no-stdin", "--env-file", env_file],
                               stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env)
    try:
        deadline = time.monotonic() + 20
        while not os.path.exists(env_file) and time.monotonic() < deadline and sim.poll() is None:
            time.sleep(0.05)
        if not os.path.exists(env_file):
            raise SystemExit("loomcan-sim wrote no environment: " + open(os.path.join(scratch, "sim.out")).read())
        exports = open(env_file).read()
    finally:
        if sim.poll() is None:
            sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=20)
    print(exports)
    wanted = os.path.realpath(os.path.join(libdir, "loomcan", "sim-drivers"))
    if f"LOOMCAN_DRIVER_DIR='{wanted}'" not in exports and f"LOOMCAN_DRIVER_DIR={wanted}\n" not in exports:
        raise SystemExit(f"loomcan-sim does not point the engine at {wanted}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["install", "deb", "lintian"])
    for option in ("build-dir", "source-dir", "prefix", "libdir", "python-dir", "cc", "cmake", "cpack"):
        parser.add_argument("--" + option, required=True)
    a = parser.parse_args()
    sys.path.insert(0, os.path.join(a.source_dir, "python", "tests"))
    import readme_examples  # noqa: E402 - found through the source tree

    scratch = os.environ["LOOMCAN_TEST_SCRATCH"]
    os.chdir(scratch)
    root = os.path.join(scratch, "root")
    prefix = root + a.prefix
    libdir = os.path.join(prefix, a.libdir)

    with_man_pages = os.path.isdir(os.path.join(a.build_dir, "packaging", "man"))
    if a.mode == "lintian":
        if not shutil.which("lintian") or not shutil.which("dpkg-deb"):
            print("lintian or dpkg-deb missing: skipped")
            return SKIPPED
        if a.prefix != "/usr":
            print(f"prefix {a.prefix}: packages for Debian users install under /usr; skipped")
            return SKIPPED
        step("cpack -G DEB, then lintian")
        debs = build_packages(a, scratch)
        done = subprocess.run(["lintian", "--fail-on", "error", "--no-tag-display-limit"] + sorted(debs.values()),
                              capture_output=True, text=True, timeout=240)
        print(done.stdout + done.stderr)
        if done.returncode != 0:
            raise SystemExit("lintian found errors")
        print("lintian: no errors")
        return 0
    if a.mode == "install":
        step("cmake --install into a scratch root")
        run([a.cmake, "--install", a.build_dir], env=dict(os.environ, DESTDIR=root))
    else:
        step("cpack -G DEB, each package's files, then dpkg-deb -x of all into a scratch root")
        debs = build_packages(a, scratch)
        check_split(a, debs, with_man_pages)
        for deb in debs.values():
            run(["dpkg-deb", "-x", deb, root])
        control = os.path.join(scratch, "control")
        run(["dpkg-deb", "--control", debs["loomcan"], control])
        if "ldconfig" not in open(os.path.join(control, "triggers")).read():
            raise SystemExit("the package does not have ldconfig run for its libraries")

    step("layout")
    expected = [
        f"{a.libdir}/libloomcan.so", f"{a.libdir}/libloomcan.so.0", f"{a.libdir}/libbobbin.so",
        f"{a.libdir}/libbobbin.so.0", "include/loomcan/loomcan.h", "include/loomcan/bobbin.h",
        "include/loomcan/bobbin_events.h",
        f"{a.libdir}/pkgconfig/loomcan.pc", f"{a.libdir}/pkgconfig/bobbin.pc",
        f"{a.libdir}/cmake/LoomCAN/LoomCANConfig.cmake", f"{a.libdir}/cmake/LoomCAN/LoomCANConfigVersion.cmake",
        f"{a.libdir}/cmake/LoomCAN/LoomCANTargets.cmake",
        "bin/spindle", "bin/loomcan-dump", "bin/loomcan-send", "bin/loomcan-gen", "bin/loomcan-ports",
        "bin/loomcan-netd", "lib/systemd/user/loomcan-netd.service",
        "lib/systemd/user/spindle.service", "share/doc/loomcan/examples/70-loomcan-com.rules",
        "share/doc/loomcan/README.md",
        f"{a.python_dir}/loomcan_can/bus.py", f"{a.python_dir}/loomcan_can/_config.py",
        f"{a.python_dir}/loomcan_can-*.dist-info/entry_points.txt",
    ]
    if os.path.exists(os.path.join(a.source_dir, "uart", "CMakeLists.txt")):
        expected += [f"{a.libdir}/libloomcan_uart.so.0", "include/loomcan/loomcan_uart.h"]
    with_sim = os.path.exists(os.path.join(a.build_dir, "bin", "loomcan-sim"))
    if with_sim:
        expected += ["bin/loomcan-sim"] + [f"{a.libdir}/loomcan/sim-drivers/{library}" for library in (
            "libGLIMMER.so", "libGlimmer_MSGID.so", "libCORVINA.so", "libTvora_CAN.so")]
    if with_man_pages:
        expected += [f"share/man/man1/{os.path.basename(p)}.1.gz" for p in glob.glob(os.path.join(prefix, "bin", "*"))]
    missing = [p for p in expected if not glob.glob(os.path.join(prefix, p))]
    if missing:
        raise SystemExit(f"missing from the installed tree: {missing}")
    # Real drivers belong in the driver directory; nothing of ours goes there.
    ours = glob.glob(os.path.join(libdir, "loomcan", "drivers", "*"))
    if ours:
        raise SystemExit(f"installed into the real drivers' directory: {ours}")
    unit = open(os.path.join(prefix, "lib/systemd/user/spindle.service")).read()
    if f"ExecStart={a.prefix}/bin/spindle --headless\n" not in unit:
        raise SystemExit("the service unit does not start the installed spindle --headless")
    leaked = [p for p in glob.glob(os.path.join(root, "**"), recursive=True)
              if os.path.basename(p).endswith(("_test", "_bench")) or os.path.basename(p) in ("stub_engine", "hub_peer")]
    if leaked:
        raise SystemExit(f"test programs installed: {leaked}")

    step("the README's C example against the installed headers and libraries")
    work = os.path.join(scratch, "example")
    os.makedirs(work)
    source = os.path.join(work, "readme_example.c")
    with open(source, "w") as f:
        f.write(readme_examples.extract(os.path.join(a.source_dir, "README.md"), "c"))
    pc_env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"), PKG_CONFIG_LIBDIR="")
    flags = run(["pkg-config", "--cflags", "--libs", "loomcan"], env=pc_env).split()
    if not all(root in flag for flag in flags if flag.startswith(("-I", "-L"))):
        raise SystemExit(f"pkg-config pointed outside the installed tree: {flags}")
    with_pkg_config = os.path.join(work, "example-pkg-config")
    run([a.cc, "-Wall", "-Wextra", "-Werror", source, "-o", with_pkg_config] + flags)

    project = os.path.join(work, "cmake-project")
    os.makedirs(project)
    with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
        f.write("cmake_minimum_required(VERSION 3.25)\nproject(readme_example C)\n"
                "find_package(LoomCAN 0.1 REQUIRED)\n"
                "add_executable(example ${CMAKE_CURRENT_SOURCE_DIR}/../readme_example.c)\n"
                "target_compile_options(example PRIVATE -Wall -Wextra -Werror)\n"
                "target_link_libraries(example PRIVATE LoomCAN::loomcan)\n")
    build = os.path.join(work, "cmake-build")
    run([a.cmake, "-S", project, "-B", build, "-G", "Ninja", f"-DCMAKE_C_COMPILER={a.cc}",
                     f"-DCMAKE_PREFIX_PATH={prefix}", "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
                     "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF", "--log-level=ERROR"])
    cache = open(os.path.join(build, "CMakeCache.txt")).read()
    if f"LoomCAN_DIR:PATH={libdir}/cmake/LoomCAN" not in cache:
        raise SystemExit("find_package(LoomCAN) found another LoomCAN than the installed tree")
    run([a.cmake, "--build", build])
    with_cmake = os.path.join(build, "example")

    run_env = dict(os.environ, LD_LIBRARY_PATH=libdir)
    bobbin = os.path.join(libdir, "libbobbin.so.0")
    for program in (with_pkg_config, with_cmake):
        step(f"run {os.path.basename(program)}")
        readme_examples.check("c", *readme_examples.run_against_engine([program], run_env, bobbin))

    step("the installed loomcan-ports")
    status, output = readme_examples.run_against_engine([os.path.join(prefix, "bin", "loomcan-ports")], None, bobbin)
    print(output)
    if status != 0 or "Gannet" not in output:
        raise SystemExit("the installed loomcan-ports did not show the mapping")

    step("the installed Python interface")
    python_env = {k: v for k, v in os.environ.items() if k not in ("LOOMCAN_LIBRARY", "PYTHONPATH")}
    python_env["PYTHONPATH"] = os.path.join(prefix, a.python_dir)
    script = os.path.join(work, "readme_example.py")
    with open(script, "w") as f:
        f.write(readme_examples.extract(os.path.join(a.source_dir, "README.md"), "python"))
    readme_examples.check("python", *readme_examples.run_against_engine(["/usr/bin/python3", script], python_env, bobbin))
    if with_sim:
        step("the installed loomcan-sim")
        check_sim_points_at_stand_ins(prefix, libdir)
    shutil.rmtree(root)
    print("installed tree works")
    return 0


if __name__ == "__main__":
    sys.exit(main())
