"""The build step behind pyproject.toml: CMake builds the four extension modules
(and any shared library or helper program beside them), and they go into the wheel at the top
level, each with its type stubs as a <module>-stubs package.

VEL_CMAKE_BUILD_DIR names an existing, configured CMake build to reuse (built
incrementally, its configuration kept); otherwise a Release build is configured
in setuptools' temporary folder, with CMAKE_ARGS added.

setuptools works in build-setuptools/, not in its default build/: build/ is the
CMake build that scripts/setup.sh makes and `cmake --install build` installs from.
"""
import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
MODULES = ["pixelcore", "vidreel", "filmscan", "pixelfile"]


class CMakeBuild(build_ext):
    def run(self):
        build_dir = os.environ.get("VEL_CMAKE_BUILD_DIR")
        if not build_dir:  # a build of its own, without the C++ tests
            build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
            configure = ["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                         "-DVEL_TESTS=OFF", "-DPython3_EXECUTABLE=" + sys.executable]
            subprocess.run(configure + os.environ.get("CMAKE_ARGS", "").split(), check=True)
        jobs = str(min(os.cpu_count() or 1, 8))
        subprocess.run(["cmake", "--build", build_dir, "-j", jobs,
                        "--target", *MODULES, "velimage_package"], check=True)
        built = os.path.join(build_dir, "python")
        for ext in self.extensions:
            target = self.get_ext_fullpath(ext.name)
            os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
            source, = glob.glob(os.path.join(built, ext.name + ".cpython-*.so")) or \
                glob.glob(os.path.join(built, ext.name + ".*.so"))
            shutil.copy2(source, target)
            stubs = os.path.join(self.build_lib, ext.name + "-stubs")
            os.makedirs(stubs, exist_ok=True)
            shutil.copy2(os.path.join(ROOT, "stubs", ext.name + ".pyi"), os.path.join(stubs, "__init__.pyi"))
        # Shared libraries the modules load from their own folder ($ORIGIN).
        for library in glob.glob(os.path.join(built, "lib*.so*")):
            shutil.copy2(library, os.path.join(self.build_lib, os.path.basename(library)))
        # Executables the modules start from their own folder (pixelfile's decoder).
        for program in glob.glob(os.path.join(built, "*-decoder")):
            shutil.copy2(program, os.path.join(self.build_lib, os.path.basename(program)))


setup(
    ext_modules=[Extension(name, sources=[]) for name in MODULES],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-setuptools"}},
)
