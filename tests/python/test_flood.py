"""A Python server handler flooded with one-way messages, from a client in
another process: the server's other Python threads still run, the
interpreter lock is free as soon as the flood ends, and fork() and the
exit work while the handler is busy; and senders that hold the lock
through their sends share it with the handlers and requests of their own
process. Each program of flood_script.py runs
in a process of its own, so that one that hangs fails instead of hanging
the suite."""

import json
import time
import unittest

from test_caller import run_script


class FloodTest(unittest.TestCase):
    def run_clean(self, scenario, expected=0):
        status, _, out, err = run_script(scenario, script="flood_script.py")
        self.assertEqual(status, expected, err)
        for fatal in ("terminate called", "Fatal Python error", "Traceback"):
            self.assertNotIn(fatal, err)
        return [json.loads(line) for line in out.splitlines()]

    def test_another_python_thread_runs_during_the_flood(self):
        # Twenty sleeps of a millisecond, each of which needs the lock back,
        # end while the handler is still being called: the thread was not
        # starved until the flood was over.
        for run in range(3):
            with self.subTest(run=run):
                [(word, seconds, flooding)] = self.run_clean("ticker")
                self.assertEqual(word, "ticked")
                self.assertTrue(flooding, f"the ticks ended only with the flood, after {seconds:.2f} s")
                self.assertLess(seconds, 5)

    def test_the_lock_is_free_once_the_flood_ends(self):
        # The main thread waits for the handler's last call: it runs soon
        # after, although no message follows to end the network thread's
        # pass of its loop.
        for run in range(3):
            with self.subTest(run=run):
                [(word, seconds)] = self.run_clean("idle")
                self.assertEqual(word, "woke")
                self.assertLess(seconds, 2)

    def test_fork_while_the_handler_is_flooded(self):
        for run in range(3):
            with self.subTest(run=run):
                self.assertEqual(self.run_clean("fork"), [["child", 5], ["flooding", True]])

    def test_exit_while_the_handler_is_flooded(self):
        for run in range(3):
            with self.subTest(run=run):
                started = time.monotonic()
                self.run_clean("exit", expected=7)
                self.assertLess(time.monotonic() - started, 10)

    def test_senders_and_handlers_of_one_process_take_turns(self):
        # One thread never stops sending; the requests of another, the
        # server's handlers and the client's handler, which sends too, all
        # get through, and nothing sent is lost.
        for run in range(3):
            with self.subTest(run=run):
                self.assertEqual(self.run_clean("senders"), [["sent", 200, True, True]])


if __name__ == "__main__":
    unittest.main()
