"""A server in a process of its own, for tests that keep the server apart
from the client. Every line it writes on standard output, and every
command it reads on standard input, is one JSON list.

Output: first ["port", <port>, <public key as hex>] once it listens, then
one line per event:
  ["open"], ["close"], ["identity", <hex>]          connection events
  ["op", <kind>, <op code>, <texts>]                a one-way payload
  ["stream", <id>, <op code or null>, "data", <ints>] / [..., "end"]
  ["response", <op code>, <texts>] / ["request-failed", <text>]
  ["stopped"]

Commands, all for the latest connection opened:
  ["request", <op code>, <text>]   a request from a thread of its own
  ["send", <op code>, <text>]      a one-way payload
  ["stream", <op code>, <text>]    a stream with that op code: one chunk, then end
  ["stop"]                         stops the server
The end of standard input deletes the server and ends the process.

Handlers, for both kinds of session: request 1 answers op 2 with the text
in upper case and the client's identity (hex, or "" for an anonymous
session); op 3 is reported and sent back as op 4; other op codes reach the
default handler, which reports them. Request 5 raises ValueError. Streams
from clients are reported frame by frame and each chunk is sent back
reversed on the same stream."""

import json
import sys
import threading

import _tamvix as t

out_lock = threading.Lock()


def report(*items):
    with out_lock:
        sys.stdout.write(json.dumps(list(items)) + "\n")
        sys.stdout.flush()


def texts(p):
    reader = t.PayloadReader(p)
    result = []
    while reader.has_more():
        result.append(reader.read_string())
    return result


def reply(op_code, *params):
    builder = t.PayloadBuilder(op_code)
    for p in params:
        builder.add_param(p)
    return builder.build()


def main():
    t.Crypto.init()
    keys = t.Crypto.generate_sign_keypair()
    config = t.Config.with_defaults()
    config.rate_limit.enabled = False
    server = t.WsServer(keys, config)
    latest = []

    def identity_of(hdl):
        try:
            return bytes(server.get_client_identity(hdl).data).hex()
        except RuntimeError:
            return ""

    def on_open(hdl):
        latest[:] = [hdl]
        report("open")

    def on_identity(hdl, key):
        report("identity", bytes(key.data).hex())
        return True

    def echo_upper(hdl, reader):
        return reply(2, reader.read_string().upper(), identity_of(hdl))

    def one_way(kind):
        def handler(hdl, p):
            report("op", kind, p.op_code, texts(p))
            if p.op_code == 3:
                server.send(hdl, reply(4, *texts(p)))
        return handler

    def bad_request(hdl, reader):
        raise ValueError("bad request 5")

    def on_stream(stream):
        sid, op = stream.get_stream_id(), stream.get_op_code()

        def on_data(data):
            report("stream", sid, op, "data", data)
            stream.write(bytes(reversed(data)))

        stream.set_data_handler(on_data)
        stream.set_end_handler(lambda: report("stream", sid, op, "end"))

    server.set_on_open_callback(on_open)
    server.set_on_close_callback(lambda hdl: report("close"))
    server.set_client_identity_handler(on_identity)
    for kind, prefix in (("auth", ""), ("anon", "anon_")):
        getattr(server, f"register_{prefix}request_handler")(1, echo_upper)
        getattr(server, f"register_{prefix}op_handler")(3, one_way(kind))
        getattr(server, f"set_{prefix}default_payload_handler")(one_way(kind))
        getattr(server, f"register_{prefix}request_handler")(5, bad_request)
    server.register_incoming_stream_handler(on_stream)

    # The parent learns the port from this line; a port taken in between
    # is simply tried again.
    import socket
    for _ in range(20):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            server.run(port)
            break
        except RuntimeError as error:
            if not str(error).startswith("Failed to listen on port"):
                raise
    else:
        raise SystemExit("no free port")
    report("port", port, bytes(keys.public_key.data).hex())

    def request(op_code, text):
        try:
            response = server.sync_request(latest[0], reply(op_code, text))
            report("response", response.op_code, texts(response))
        except RuntimeError as error:
            report("request-failed", str(error))

    workers = []
    for line in sys.stdin:
        command, *args = json.loads(line)
        if command == "request":
            workers.append(threading.Thread(target=request, args=args))
            workers[-1].start()
        elif command == "send":
            server.send(latest[0], reply(args[0], args[1]))
        elif command == "stream":
            stream = server.start_stream(latest[0], args[0])
            stream.write(args[1])
            stream.end()
        elif command == "stop":
            server.stop()
            report("stopped")
    for worker in workers:
        worker.join()
    # The handlers refer to the server through this name: clearing it
    # deletes the server here rather than in a late collection.
    server.stop()
    server = None


if __name__ == "__main__":
    main()
