"""Programs that end with endpoints still alive, each run as a process of
its own several times: the module shuts every endpoint down before the
interpreter finalises, so the program ends with its own exit status and
the peers see the endpoints close with 1001 (going away)."""

import json
import os
import subprocess
import sys
import threading
import unittest

import raw_websocket
from harness import WAIT

HERE = os.path.dirname(os.path.abspath(__file__))
RUNS = 5
GOING_AWAY = 1001


class ExitScript:
    """exit_script.py in a child process, its standard error collected."""

    def __init__(self, scenario, raw_port):
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "exit_script.py"), scenario, str(raw_port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=HERE)
        self.stderr = []
        self._reader = threading.Thread(target=lambda: self.stderr.extend(self.process.stderr))
        self._reader.start()

    def next_line(self):
        line = self.process.stdout.readline()
        if not line:
            self.process.wait(WAIT)
            self._reader.join(WAIT)
            raise AssertionError("the script ended early:\n" + "".join(self.stderr))
        return json.loads(line)

    def next_line_but(self, skipped):
        while (line := self.next_line())[0] == skipped:
            pass
        return line

    def let_end(self, status):
        self.process.stdin.write(f"{status}\n")
        self.process.stdin.flush()

    def status(self):
        status = self.process.wait(WAIT)
        self._reader.join(WAIT)
        self.process.stdout.close()
        self.process.stdin.close()
        self.process.stderr.close()
        return status


class ExitTest(unittest.TestCase):
    def setUp(self):
        self.listener = raw_websocket.Listener()
        self.addCleanup(self.listener.close)

    def run_script(self, scenario, run, server_peer, listener_peer):
        """Runs the scenario; the test's own peers are a bare client of the
        script's server and the script's client the listener accepts, when
        asked for. The script ends with the run's number as its exit
        status. Returns what each peer saw as close code."""
        script = ExitScript(scenario, self.listener.port)
        self.addCleanup(lambda: script.process.poll() is None and script.process.kill())
        peers = []
        if listener_peer:
            peers.append(self.listener.accept())
            peers[-1].read_frame()  # the client's hello: its connection is open
        first = script.next_line_but("open")
        if server_peer:
            peers.append(raw_websocket.connect(first[1]))
            # A connection still in its upgrade is dropped without a close
            # frame; the server's open callback tells that it is past it.
            self.assertEqual(script.next_line(), ["open"])
        script.let_end(status=run)
        codes = [peer.close_code() for peer in peers]
        for peer in peers:
            peer.close()
        status = script.status()
        text = "".join(script.stderr)
        self.assertEqual(status, run, text)
        self.assertNotIn("terminate called", text)
        return codes

    def check(self, scenario, server_peer=False, listener_peer=False):
        for run in range(RUNS):
            with self.subTest(run=run):
                codes = self.run_script(scenario, run, server_peer, listener_peer)
                self.assertEqual(codes, [GOING_AWAY] * len(codes))

    def test_a_server_and_clients_alive_at_exit(self):
        self.check("alive", server_peer=True, listener_peer=True)

    def test_handlers_that_drop_their_own_endpoints_right_before_exit(self):
        self.check("self-drop", server_peer=True)

    def test_a_connected_client_held_at_module_level(self):
        self.check("module", listener_peer=True)


if __name__ == "__main__":
    unittest.main()
