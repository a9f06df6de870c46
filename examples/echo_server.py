"""An echo service over Tamvix, as a starting point for a server of your own.

    python3.13 echo_server.py --port 8765 --key echo_server.key

It answers every ECHO request with the text it was sent, and sends back
every chunk of a stream that a client opens with the op code STREAM_ECHO.
Its Ed25519 signing key pair is kept in the key file: the first start makes
one and saves it, later starts load it, so the server keeps its identity and
clients that pinned its public key keep trusting it. Once it listens it
prints "listening <port> <public key in hex>"; it runs until its standard
input ends (or Ctrl-C).
"""

import argparse
import json
import os
import sys

import _tamvix as tamvix

ECHO = 1  # request: one text parameter; the response, op ECHO_REPLY, carries it back
ECHO_REPLY = 2
STREAM_ECHO = 7  # op code of the echo streams


def load_or_create_keys(path):
    """The server's signing key pair, from the file or new (and then saved)."""
    keys = tamvix.KeyPair()
    if os.path.exists(path):
        with open(path) as f:
            saved = json.load(f)
        keys.public_key.data = list(bytes.fromhex(saved["public"]))
        keys.private_key.data = list(bytes.fromhex(saved["private"]))
        print(f"loaded the server key from {path}", flush=True)
        return keys
    keys = tamvix.Crypto.generate_sign_keypair()
    # Only the owner may read it: whoever has the private key can pose as the server.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"public": bytes(keys.public_key.data).hex(), "private": bytes(keys.private_key.data).hex()}, f)
    print(f"saved a new server key to {path}", flush=True)
    return keys


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8765)
    parser.add_argument("--key", default="echo_server.key", help="file holding the server's key pair")
    args = parser.parse_args()

    tamvix.Crypto.init()  # libsodium, once per process, before any key is made
    keys = load_or_create_keys(args.key)
    server = tamvix.WsServer(keys, tamvix.Config.with_defaults())

    # Handlers run on the server's network thread, one message at a time.
    def echo(hdl, reader):
        text = reader.read_string()  # the reader starts after the request id
        print(f"request: {text!r}", flush=True)
        return tamvix.PayloadBuilder(ECHO_REPLY).add_param(text).build()

    def on_stream(stream):
        def on_data(chunk):  # a list of ints
            print(f"stream {stream.get_stream_id()}: {bytes(chunk)!r}", flush=True)
            stream.write(bytes(chunk))

        def on_end():
            print(f"stream {stream.get_stream_id()}: end", flush=True)
            stream.end()

        stream.set_data_handler(on_data)
        stream.set_end_handler(on_end)

    # Clients that present no identity are anonymous sessions, with tables
    # of their own; this service treats both kinds alike.
    server.register_request_handler(ECHO, echo)
    server.register_anon_request_handler(ECHO, echo)
    server.register_stream_handler(STREAM_ECHO, on_stream)
    server.register_anon_stream_handler(STREAM_ECHO, on_stream)

    try:
        server.run(args.port)  # returns at once; the network thread serves
    except RuntimeError as error:  # for instance the port is taken
        print(error, file=sys.stderr)
        return 1
    print(f"listening {args.port} {bytes(keys.public_key.data).hex()}", flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
