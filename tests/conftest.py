import os
import sys

# Tests import helpers such as `formats` from this directory.
sys.path.insert(0, os.path.dirname(__file__))
