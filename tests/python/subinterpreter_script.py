"""A program that imports the module in a subinterpreter, run by
test_caller.py several times:

    subinterpreter_script.py main-first|sub-first legacy|isolated

The subinterpreter (of the kind named) tries the import, before or after
the main interpreter's own; if the import succeeds it also uses the
module. It is then destroyed, and the main interpreter runs a server and a
client and exchanges a request. Prints the subinterpreter's outcome as
["refused", exception type, text] or ["imported"], then ["main", answer]."""

import json
import sys

import _interpreters

order, kind = sys.argv[1], sys.argv[2]

IN_SUBINTERPRETER = """
import _tamvix as t
t.Crypto.init()
keys = t.KeyPair()
server = t.WsServer(t.Crypto.generate_sign_keypair(), t.Config.with_defaults())
server.register_op_handler(1, lambda h, p: None)
del server
"""


def say(*items):
    print(json.dumps(list(items)), flush=True)


def in_subinterpreter():
    interpreter = _interpreters.create(kind)
    failure = _interpreters.exec(interpreter, IN_SUBINTERPRETER)
    if failure is None:
        say("imported")
    else:
        say("refused", failure.type.__name__, failure.msg)
    _interpreters.destroy(interpreter)


if order == "sub-first":
    in_subinterpreter()
import _tamvix as t  # noqa: E402

from harness import config, connect, payload, run_on_free_port, strings  # noqa: E402

if order == "main-first":
    in_subinterpreter()

t.Crypto.init()
keys = t.Crypto.generate_sign_keypair()
server = t.WsServer(keys, config())
server.register_anon_request_handler(1, lambda h, r: payload(1, "answer"))
port = run_on_free_port(server)
client, _ = connect(port, keys)
say("main", strings(client.sync_request(payload(1)))[0])
client.disconnect()
server.stop()
