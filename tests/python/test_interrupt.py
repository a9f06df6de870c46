"""Ctrl-C while the main thread waits in a synchronous request, on each
endpoint: SIGINT raises KeyboardInterrupt at once, the request is given
up (its late answer is reported as one for an unknown request), and the
endpoints still disconnect in order."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

from harness import WAIT

HERE = os.path.dirname(os.path.abspath(__file__))


class InterruptTest(unittest.TestCase):
    def interrupt(self, mode, late_line):
        process = subprocess.Popen([sys.executable, os.path.join(HERE, "interrupt_script.py"), mode],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=HERE)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        stderr = []
        reader = threading.Thread(target=lambda: stderr.extend(process.stderr))
        reader.start()

        def next_line():
            line = process.stdout.readline()
            self.assertTrue(line, "the script ended early:\n" + "".join(stderr))
            return json.loads(line)[0]

        self.assertEqual(next_line(), "arrived")  # so the request is waiting
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        self.assertEqual(next_line(), "interrupted")
        self.assertLess(time.monotonic() - sent, 1.0)
        self.assertEqual(next_line(), "disconnected")
        self.assertEqual(process.wait(WAIT), 0)
        reader.join(WAIT)
        process.stdout.close()
        process.stderr.close()
        text = "".join(stderr)
        self.assertIn(late_line, text)
        self.assertNotIn("Traceback", text)

    def test_client_request(self):
        self.interrupt("client", "Received response for unknown or already handled request ID: 0")

    def test_server_request(self):
        self.interrupt("server", "[SERVER] Received anonymous response for unknown request ID: 0")

    def test_server_request_to_an_identity(self):
        self.interrupt("identity", "[SERVER] Received response for unknown request ID: 0")


if __name__ == "__main__":
    unittest.main()
