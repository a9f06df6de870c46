"""A program whose main thread waits in a synchronous request that its peer
holds back, run by test_interrupt.py.

    interrupt_script.py client|server|identity

Server and client run in this process. The peer's request handler prints
["arrived"] and waits until the script has caught KeyboardInterrupt, then
answers late; the script prints ["interrupted"], makes one more request
(whose answer comes after the late one), disconnects and prints
["disconnected"] once the disconnect callback has run."""

import json
import threading

import _tamvix as t

from harness import config, connect, payload, run_on_free_port

HELD, ANSWERED = 50, 51


def say(*items):
    print(json.dumps(list(items)), flush=True)


answer = threading.Event()


def held_back(*args):
    say("arrived")
    answer.wait(10)
    return payload(HELD)


t.Crypto.init()
mode = __import__("sys").argv[1]
keys = t.Crypto.generate_sign_keypair()
server = t.WsServer(keys, config())
opened = []
server.set_on_open_callback(opened.append)
server.register_anon_request_handler(HELD, held_back)
server.register_anon_request_handler(ANSWERED, lambda h, r: payload(ANSWERED))
server.register_request_handler(ANSWERED, lambda h, r: payload(ANSWERED))
port = run_on_free_port(server)
identity = t.Crypto.generate_sign_keypair() if mode == "identity" else None


def before(client, events):
    client.register_request_handler(HELD, held_back)
    client.register_request_handler(ANSWERED, lambda r: payload(ANSWERED))


client, events = connect(port, keys, identity=identity, before=before)
if identity:
    # An identity reaches its connection once a packet of it has opened.
    client.sync_request(payload(ANSWERED))
request = {
    "client": lambda op: client.sync_request(payload(op)),
    "server": lambda op: server.sync_request(opened[0], payload(op)),
    "identity": lambda op: server.sync_request_to_identity(identity.public_key, payload(op)),
}[mode]
try:
    request(HELD)
    say("answered")
except KeyboardInterrupt:
    say("interrupted")
answer.set()
assert request(ANSWERED).op_code == ANSWERED
client.disconnect()
events.get("disconnect")
say("disconnected")
server.stop()
