import sys
from pathlib import Path

# Lets tests and benchmarks import the frame generator as `support.hydrate_frames`.
sys.path.insert(0, str(Path(__file__).resolve().parent))
