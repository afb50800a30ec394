"""Installs the build into a scratch root and checks that a user gets a working LoomCAN:

    package_test.py install ...   DESTDIR=<root> cmake --install <build>
    package_test.py deb ...       cpack -G DEB, then dpkg-deb -x <package> <root>

then: the layout; the README's C example built against <root> with pkg-config and with
find_package(LoomCAN), each run; the installed loomcan-ports and the installed Python
interface (found through its own .dist-info, loading the installed libloomcan.so) run.
Every program runs against a hub where this script plays the engine."""

import argparse
import glob
import os
import shutil
import subprocess
import sys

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["install", "deb"])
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

    if a.mode == "install":
        step("cmake --install into a scratch root")
        run([a.cmake, "--install", a.build_dir], env=dict(os.environ, DESTDIR=root))
    else:
        step("cpack -G DEB, then dpkg-deb -x into a scratch root")
        packages = os.path.join(scratch, "packages")
        run([a.cpack, "-G", "DEB", "--config", os.path.join(a.build_dir, "CPackConfig.cmake"), "-B", packages])
        debs = glob.glob(os.path.join(packages, "*.deb"))
        if len(debs) != 1:
            raise SystemExit(f"expected one .deb, found {debs}")
        fields = run(["dpkg-deb", "--field", debs[0], "Package", "Depends"])
        print(fields)
        if "Package: loomcan" not in fields or "libc6" not in fields:
            raise SystemExit("the package names no dependencies of its programs")
        run(["dpkg-deb", "-x", debs[0], root])
        control = os.path.join(scratch, "control")
        run(["dpkg-deb", "--control", debs[0], control])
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
    if os.path.exists(os.path.join(a.build_dir, "lib", "loomcan", "drivers", "libGLIMMER.so")):
        expected += [f"{a.libdir}/loomcan/drivers/libGLIMMER.so", f"{a.libdir}/loomcan/drivers/libGlimmer_MSGID.so"]
    missing = [p for p in expected if not glob.glob(os.path.join(prefix, p))]
    if missing:
        raise SystemExit(f"missing from the installed tree: {missing}")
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
    shutil.rmtree(root)
    print("installed tree works")


if __name__ == "__main__":
    main()
