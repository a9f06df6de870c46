"""The Python programs of README.md, taken from the README and run as they
stand, each in an interpreter of its own: the README cannot show code that no
longer works. A line `print(...)  # text` in a block says what it prints."""

import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)
PROMISED_OUTPUT = re.compile(r"^\s*print\(.*\)\s+#\s*(.+)$", re.M)
LIMIT = 60  # seconds for one program


def python_blocks():
    return BLOCK.findall(README.read_text())


class ReadmeProgramsTest(unittest.TestCase):
    def test_readme_holds_python_programs(self):
        self.assertTrue(python_blocks(), "README.md holds no python block")

    def run_block(self, number, code):
        # A program picks a free port and then listens on it: another
        # program of the suite, run at the same time, may take it between
        # the two, which is no fault of the program's. It is tried again.
        for _ in range(3):
            try:
                # In a folder of its own, for the files it writes.
                with tempfile.TemporaryDirectory() as folder:
                    done = subprocess.run([sys.executable, "-c", code], env=os.environ.copy(), cwd=folder,
                                          capture_output=True, text=True, timeout=LIMIT)
            except subprocess.TimeoutExpired:
                self.fail(f"block {number} did not end within {LIMIT} s")
            if done.returncode == 0 or "Address already in use" not in done.stderr:
                return done
        return done

    def test_each_program_runs_and_prints_what_it_says(self):
        for number, code in enumerate(python_blocks(), 1):
            with self.subTest(block=number):
                done = self.run_block(number, code)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.splitlines(), PROMISED_OUTPUT.findall(code), done.stderr)


if __name__ == "__main__":
    unittest.main()
