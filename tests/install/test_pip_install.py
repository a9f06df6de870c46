"""`pip install .` of the checkout into a new venv, offline and without
build isolation, as README.md shows it: pip lists the package, the module
imports from the venv with its stubs beside it and without its debug
information, and pip removes it again. The build backend reuses this
suite's build tree (TAMVIX_BUILD_DIR) instead of a build of its own."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(os.environ["TAMVIX_SOURCE_DIR"])
BUILD = pathlib.Path(os.environ["TAMVIX_BUILD_DIR"])


def run(*command, cwd=None):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    done = subprocess.run([str(part) for part in command], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=500)
    if done.returncode != 0:
        raise AssertionError(f"{command} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return done.stdout


class PipInstallTest(unittest.TestCase):
    def test_install_import_uninstall(self):
        with tempfile.TemporaryDirectory() as scratch:
            scratch = pathlib.Path(scratch)
            run(sys.executable, "-m", "venv", scratch / "venv")
            python = scratch / "venv" / "bin" / "python"
            run(python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                "--config-settings", f"build-dir={BUILD}", SOURCE)

            self.assertIn("tamvix", run(python, "-m", "pip", "list").split())
            where = run(python, "-c", "import _tamvix; print(_tamvix.__file__); print(_tamvix.V1_1)",
                        cwd=scratch).split()
            module = pathlib.Path(where[0])
            site_packages = pathlib.Path(run(python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))",
                                             cwd=scratch).strip())
            self.assertEqual(module.parent, site_packages)
            self.assertEqual(where[1], "257")
            self.assertNotIn(b".debug_info", module.read_bytes())
            stubs = site_packages / "_tamvix-stubs"
            self.assertEqual((stubs / "__init__.pyi").read_text(), (SOURCE / "python" / "_tamvix.pyi").read_text())
            self.assertTrue((stubs / "py.typed").exists())

            run(python, "-m", "pip", "uninstall", "--yes", "tamvix")
            self.assertFalse(module.exists())
            self.assertFalse(stubs.exists())


if __name__ == "__main__":
    unittest.main()
