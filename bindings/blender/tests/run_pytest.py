"""Runs pytest inside Blender: blender -b ... --python run_pytest.py -- TEST_FILE...

Blender's exit code is pytest's, so ctest sees failures (and a run that
found no test) as failures.
"""
import sys

import pytest

arguments = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
sys.exit(int(pytest.main(["-p", "no:cacheprovider", "-v", *arguments])))
