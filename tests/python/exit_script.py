"""A program that ends with endpoints still alive, run by test_exit.py.

    exit_script.py SCENARIO RAW_PORT

RAW_PORT is a bare WebSocket listener of the test. The script prints
["port", <its server's port>] (or ["started"]) once it is set up, and
["open"] for every connection its server opens, then reads one line from
standard input and ends without stopping or disconnecting anything, with
the exit status that line gives:

  alive       a server with a client of its own, a client of the listener
  self-drop   a handler drops the last reference to its server, and one the
              last reference to its client, right before the script ends
  module      one client of the listener, held at module level, with a
              disconnect callback"""

import json
import sys

import _tamvix as t

import exit_handlers
from harness import config, connect, payload, pinned, run_on_free_port


def say(*items):
    print(json.dumps(list(items)), flush=True)


def start_server(keys):
    server = t.WsServer(keys, config())
    server.set_on_open_callback(lambda hdl: say("open"))
    return server, run_on_free_port(server)


t.Crypto.init()
scenario, raw_port = sys.argv[1], int(sys.argv[2])
keys = t.Crypto.generate_sign_keypair()

if scenario == "alive":
    server, port = start_server(keys)
    exit_handlers.install_echo(server)
    client, _ = connect(port, keys)
    assert exit_handlers.request(client) == "hello"
    raw_client = t.WsClient(pinned(keys), config())
    raw_client.connect(f"ws://127.0.0.1:{raw_port}/")
    say("port", port)
    status = sys.stdin.readline()
elif scenario == "self-drop":
    server, port = start_server(keys)
    holder, client_holder = [server], []
    del server
    client, _ = connect(port, keys, before=lambda c, e: client_holder.append(c))
    exit_handlers.install_self_drop(holder, client_holder)
    del client
    say("port", port)
    status = sys.stdin.readline()
    client_holder[0].send(payload(90))
    exit_handlers.dropped.wait(10)
elif scenario == "module":
    client = t.WsClient(pinned(keys), config())
    client.set_on_disconnect_callback(exit_handlers.note_disconnect)
    client.connect(f"ws://127.0.0.1:{raw_port}/")
    say("started")
    status = sys.stdin.readline()
sys.exit(int(status))
