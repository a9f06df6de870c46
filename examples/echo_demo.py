"""Runs the echo server and its client on loopback and shows what they say.

The server starts twice with the same key file: the first start makes and
saves its key pair, the second loads it, so the client that pinned the
server's public key the first time is served again after the restart.
"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The two programs' lines come through threads of their own; one whole
# line at a time.
output_lock = threading.Lock()


def say(text, out=sys.stdout):
    with output_lock:
        out.write(text + "\n")
        out.flush()


def show(prefix, stream):
    for line in stream:
        say(f"{prefix} {line.rstrip()}")


# The WebSocket library's own log lines ("[2024-01-01 12:00:00] [info] ..."),
# which it writes each time a server stops listening. Tamvix's own
# diagnostics are plain lines and are shown.
LIBRARY_LOG = re.compile(r"^\[[0-9-]+ [0-9:]+\] \[\w+\] ")


def show_diagnostics(prefix, stream):
    for line in stream:
        if not LIBRARY_LOG.match(line):
            say(f"{prefix} {line.rstrip()}", sys.stderr)


def start_server(key_file):
    """The server's process, its port and its public key, once it listens.
    A port that another program takes in between is tried again."""
    for _ in range(10):
        port = free_port()
        server = subprocess.Popen([sys.executable, os.path.join(HERE, "echo_server.py"), "--port", str(port),
                                   "--key", key_file], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        server.readers = [threading.Thread(target=show_diagnostics, args=("[server]", server.stderr))]
        server.readers[0].start()
        for line in server.stdout:
            say(f"[server] {line.rstrip()}")
            if line.startswith("listening "):
                _, port, key = line.split()
                server.readers.append(threading.Thread(target=show, args=("[server]", server.stdout)))
                server.readers[-1].start()
                return server, port, key
        server.wait()
        server.readers[0].join()
    raise SystemExit("the echo server could not start")


def run_client(port, key, *texts):
    client = subprocess.Popen([sys.executable, os.path.join(HERE, "echo_client.py"), "--port", port,
                               "--server-key", key, *texts], stdout=subprocess.PIPE, text=True)
    show("[client]", client.stdout)
    return client.wait(timeout=60)


def stop(server):
    server.stdin.close()  # the server stops when its input ends
    server.wait(timeout=30)
    for reader in server.readers:
        reader.join()


def main():
    with tempfile.TemporaryDirectory() as workdir:
        key_file = os.path.join(workdir, "echo_server.key")
        server, port, key = start_server(key_file)
        status = run_client(port, key, "hello", "encrypted world")
        stop(server)
        if status != 0:
            return status
        say("-- restarting the server with its saved key")
        server, port, second_key = start_server(key_file)
        assert second_key == key, "the restarted server has another key"
        status = run_client(port, key, "still you?")
        stop(server)
        return status


if __name__ == "__main__":
    sys.exit(main())
