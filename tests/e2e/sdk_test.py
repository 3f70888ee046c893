"""The plugin SDK from outside this repository's build: the project that
`vexaro-publish new` writes, built against the installed SDK (component
"sdk"), against the build folder, and with the SDK's sources taken in by
add_subdirectory; each program then answers a request line."""

import glob
import json
import os
import shutil
import subprocess
import tempfile
import unittest

SRC = os.environ.get("VEXARO_SRC", "")
BUILD = os.environ.get("VEXARO_BUILD", "")
PUBLISH = os.environ.get("VEXARO_PUBLISH", "")

# Builds of a whole project on a shared machine: an upper bound, not an expectation.
BUILD_PATIENCE = 900

ADD_SUBDIRECTORY = """cmake_minimum_required(VERSION 3.23)
project(outside LANGUAGES CXX)
add_subdirectory({sdk} vexaro-sdk)
add_executable(plugin main.cpp)
target_link_libraries(plugin PRIVATE vexaro::plugin_sdk)
"""


def run(args, **kw):
    p = subprocess.run(args, capture_output=True, timeout=BUILD_PATIENCE, **kw)
    if p.returncode != 0:
        raise AssertionError("%s failed:\n%s\n%s" % (" ".join(args), p.stdout.decode(), p.stderr.decode()))
    return p.stdout.decode()


class SdkPackageTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vexaro-sdk-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {k: v for k, v in os.environ.items() if k != "CMAKE_PREFIX_PATH"}

    def install(self):
        prefix = os.path.join(self.dir, "prefix")
        run(["cmake", "--install", BUILD, "--component", "sdk", "--prefix", prefix])
        return prefix

    def test_installed_files_need_no_boost(self):
        prefix = self.install()
        files = sorted(os.path.relpath(f, prefix) for f in glob.glob(prefix + "/**", recursive=True)
                       if os.path.isfile(f))
        libdir = os.path.dirname(next(f for f in files if f.endswith("libvexaro_plugin_sdk.a")))
        cmake = os.path.join(libdir, "cmake", "VexaroPluginSDK")
        per_config = glob.glob(os.path.join(prefix, cmake, "VexaroPluginSDKTargets-*.cmake"))
        self.assertEqual(len(per_config), 1, files)
        self.assertEqual(files, sorted([
            "include/vexaro/plugin.h",
            os.path.join(libdir, "libvexaro_plugin_sdk.a"),
            os.path.join(cmake, "VexaroPluginSDKConfig.cmake"),
            os.path.join(cmake, "VexaroPluginSDKConfigVersion.cmake"),
            os.path.join(cmake, "VexaroPluginSDKTargets.cmake"),
            os.path.relpath(per_config[0], prefix),
        ]))
        for name in files:
            if name.endswith((".h", ".cmake")):
                with open(os.path.join(prefix, name)) as f:
                    self.assertNotIn("boost", f.read().lower(), name)

    def test_a_new_project_builds_and_answers(self):
        cases = [
            # (how the SDK is found, extra configure arguments, CMakeLists.txt to use instead of the generated one)
            ("installed", lambda: ["-DCMAKE_PREFIX_PATH=" + self.install(), "-DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON"],
             None),
            ("build folder", lambda: ["-DCMAKE_PREFIX_PATH=" + BUILD], None),
            ("add_subdirectory", lambda: [], ADD_SUBDIRECTORY.format(sdk=os.path.join(SRC, "sdk"))),
        ]
        for name, configure, cmakelists in cases:
            with self.subTest(name):
                work = os.path.join(self.dir, name.replace(" ", "-"))
                os.makedirs(work)
                run([PUBLISH, "new", "greeter"], cwd=work)
                project = os.path.join(work, "greeter")
                if cmakelists:
                    with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
                        f.write(cmakelists)
                build = os.path.join(project, "build")
                run(["cmake", "-S", project, "-B", build] + configure(), env=self.env)
                run(["cmake", "--build", build], env=self.env)
                with open(os.path.join(build, "CMakeFiles", "plugin.dir", "link.txt")) as f:
                    self.assertNotIn("boost", f.read().lower(), name)

                line = json.dumps({"protocol": 1, "actor": "a", "session": "s", "command": {
                    "id": "0" * 32, "op": "greeter", "text": json.dumps({"name": "SDK"})}})
                out = run([os.path.join(build, "plugin")], input=(line + "\n").encode())
                self.assertEqual(json.loads(out), {"id": "0" * 32, "ok": True, "data": {"text": "Hello, SDK!"}}, name)


if __name__ == "__main__":
    unittest.main()
