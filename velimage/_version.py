"""The project's one version: the package, the four modules (built with it by
CMake) and the wheel all read it from here."""
__version__ = "0.9.0"
