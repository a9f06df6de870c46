"""The module used as careless callers use it, each program of
caller_script.py in a process of its own, several times, with its exit
status and its time checked: a Payload changed by another thread while it
is sent, stream handlers that own their endpoint, daemon threads inside
calls at exit, endpoints made by a late exit function, fork(), and Ctrl-C
in the waits of a shutdown."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import WAIT

HERE = os.path.dirname(os.path.abspath(__file__))
# Every program ends within this many seconds, or it hangs.
LIMIT = 20.0


class Script:
    """caller_script.py in a child process; its output lines are read as
    they come, each with the time it came."""

    def __init__(self, *args):
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "caller_script.py"), *map(str, args)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=HERE)
        self.started = time.monotonic()
        self.stderr = []
        self._reader = threading.Thread(target=self._read_stderr)
        self._reader.start()

    def _read_stderr(self):
        for line in self.process.stderr:
            self.stderr.append((time.monotonic(), line))

    def text(self):
        return "".join(line for _, line in self.stderr)

    def next_line(self):
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("the script ended early:\n" + self.text())
        return json.loads(line)

    def finish(self):
        """The exit status and the seconds the program took; a program that
        is still running after LIMIT is killed and fails the test."""
        try:
            status = self.process.wait(LIMIT - (time.monotonic() - self.started))
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the script hung:\n" + self.text()) from None
        finally:
            self._reader.join(WAIT)
            self.process.stdout.close()
            self.process.stderr.close()
        return status, time.monotonic() - self.started


def run_script(*args, script="caller_script.py"):
    """Runs the program (caller_script.py, or another of this directory) to
    its end: its status, seconds, output and errors. A program that is
    still running after LIMIT is killed, with what a child of its own holds
    open."""
    started = time.monotonic()
    process = subprocess.Popen([sys.executable, os.path.join(HERE, script), *map(str, args)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=HERE,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        return None, LIMIT, out, "the script hung:\n" + err
    return process.returncode, time.monotonic() - started, out, err


class CallerTest(unittest.TestCase):
    def assert_clean(self, status, expected, text):
        self.assertEqual(status, expected, text)
        for fatal in ("terminate called", "FATAL", "Fatal Python error", "AddressSanitizer"):
            self.assertNotIn(fatal, text)

    def runs(self, count, *args, expected=0, script="caller_script.py"):
        """Runs the program count times, four at a time."""
        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda _: run_script(*args, script=script), range(count)))
        for run, (status, seconds, out, text) in enumerate(results):
            with self.subTest(run=run):
                self.assert_clean(status, expected, text)
                self.assertLess(seconds, LIMIT)
        return results

    def test_a_payload_changed_while_it_is_sent(self):
        for status, seconds, out, text in self.runs(3, "payload-race"):
            self.assertNotIn("failed", text)  # every packet opened, and held a whole payload

    def test_stream_handlers_that_own_their_endpoint(self):
        for status, seconds, out, text in self.runs(3, "stream-owner"):
            self.assertEqual(out, '["done"]\n')

    def test_daemon_threads_inside_calls_at_exit(self):
        modes = ("wait", "requests", "sends", "writes", "registrations", "server-registrations")
        for mode in modes:
            with self.subTest(mode=mode):
                for status, seconds, out, text in self.runs(10, "daemon", mode, 7, expected=7):
                    self.assertLess(seconds, 10)

    def test_garbage_collected_on_another_thread_while_an_endpoint_is_deleted(self):
        for status, seconds, out, text in self.runs(3, "collected"):
            self.assertEqual(out, '["deleted"]\n', text)

    def test_endpoints_made_by_an_exit_function_after_the_modules_own(self):
        self.runs(5, "late", 9, expected=9)

    def test_endpoints_inherited_through_fork(self):
        for status, seconds, out, text in self.runs(5, "fork"):
            self.assertEqual(out, '["child", 5]\n', text)

    def test_subinterpreters_are_refused(self):
        """A subinterpreter of either kind is refused the import, before or
        after the main interpreter's own; the main interpreter goes on
        serving and the program ends cleanly."""
        texts = {"legacy": "_tamvix can only be imported by the main interpreter, not by a subinterpreter.",
                 "isolated": "module _tamvix does not support loading in subinterpreters"}
        for order in ("main-first", "sub-first"):
            for kind, refusal in texts.items():
                with self.subTest(order=order, kind=kind):
                    expected = json.dumps(["refused", "ImportError", refusal]) + '\n["main", "answer"]\n'
                    for status, seconds, out, text in self.runs(3, order, kind, script="subinterpreter_script.py"):
                        self.assertEqual(out, expected, text)

    def test_objects_whose_init_never_ran(self):
        """Every call on an object made with __new__() alone, and every call
        given one, raises TypeError and touches nothing."""
        (status, seconds, out, text), = self.runs(1, "unconstructed")
        for name, kind, message in json.loads(out):
            with self.subTest(name):
                self.assertEqual(kind, "TypeError")
                self.assertIn("__init__() never ran", message)

    def interrupted(self, what, *args):
        script = Script("interrupt", what, *args)
        self.addCleanup(lambda: script.process.poll() is None and script.process.kill())
        self.assertEqual(script.next_line(), ["waiting"])
        time.sleep(0.2)  # into the wait
        sent = time.monotonic()
        script.process.send_signal(signal.SIGINT)
        return script, sent

    def check_interrupted_wait(self, what):
        script, sent = self.interrupted(what)
        self.assertEqual(script.next_line(), ["interrupted"])
        self.assertLess(time.monotonic() - sent, 0.5)
        self.assertEqual(script.next_line(), ["stopped"])
        status, _ = script.finish()
        self.assert_clean(status, 0, script.text())
        self.assertNotIn("Traceback", script.text())

    def test_ctrl_c_in_stop(self):
        self.check_interrupted_wait("stop")

    def test_ctrl_c_in_disconnect(self):
        self.check_interrupted_wait("disconnect")

    def test_ctrl_c_in_deletion(self):
        self.check_interrupted_wait("del")

    def test_ctrl_c_in_the_exit_shutdown(self):
        script, sent = self.interrupted("exit")
        status, _ = script.finish()
        self.assert_clean(status, 6, script.text())
        noticed = [at for at, line in script.stderr if "KeyboardInterrupt" in line]
        self.assertTrue(noticed, script.text())
        self.assertLess(noticed[0] - sent, 0.5)

    def test_one_ctrl_c_ends_the_exit(self):
        """The handler that holds the endpoints' end at exit sits for a
        minute, longer than a program here may take: one Ctrl-C ends the
        program all the same, with its own exit status, as it ends the wait
        for a plain Python thread. The endpoints end as the exit unwinds the
        function that holds them, or in the shutdown at exit."""
        for what in ("exit", "exit-kept"):
            for run in range(3):
                with self.subTest(what=what, run=run):
                    script, sent = self.interrupted(what, 60)
                    status, _ = script.finish()
                    self.assert_clean(status, 6, script.text())
                    self.assertIn("KeyboardInterrupt", script.text())


if __name__ == "__main__":
    unittest.main()
