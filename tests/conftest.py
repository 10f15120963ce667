"""Shared test set-up: the built modules come from VEL_MODULE_DIR (default build/python)."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE_DIR = os.path.abspath(os.environ.get("VEL_MODULE_DIR", os.path.join(ROOT, "build", "python")))
sys.path.insert(0, MODULE_DIR)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
