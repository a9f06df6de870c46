"""A client of the echo service (echo_server.py).

    python3.13 echo_client.py --port 8765 --server-key <hex> [TEXT ...]

The server's public key is given in advance: it is the only server this
client accepts. The client sends each TEXT as an ECHO request, then streams
the texts and reads the echoed chunks back.
"""

import argparse
import queue
import sys
import threading

import _tamvix as tamvix

ECHO, ECHO_REPLY, STREAM_ECHO = 1, 2, 7  # as in echo_server.py
WAIT = 10  # seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8765)
    parser.add_argument("--server-key", required=True, help="the server's public key in hex")
    parser.add_argument("texts", nargs="*", default=["hello", "encrypted world"])
    args = parser.parse_args()

    tamvix.Crypto.init()
    server_key = tamvix.KeyPair()  # only its public half is used
    server_key.public_key.data = list(bytes.fromhex(args.server_key))
    client = tamvix.WsClient(server_key)

    # Callbacks run on the client's network thread; these hand the news to
    # the main thread.
    ready, gone = threading.Event(), threading.Event()
    client.set_on_ready_callback(ready.set)
    client.set_on_disconnect_callback(gone.set)
    client.connect(f"ws://{args.host}:{args.port}/")  # returns before the handshake
    if not ready.wait(WAIT) or gone.is_set():
        print("could not reach the echo server", file=sys.stderr)
        return 1
    print(f"connected to {args.host}:{args.port}, server key {args.server_key[:16]}...")

    for text in args.texts:
        request = tamvix.PayloadBuilder(ECHO).add_param(text).build()
        response = client.sync_request(request)  # waits for the answer
        print(f"request {text!r} -> response {tamvix.PayloadReader(response).read_string()!r}")

    echoed = queue.Queue()
    stream = client.start_stream(STREAM_ECHO)
    stream.set_data_handler(echoed.put)
    stream.set_end_handler(lambda: echoed.put(None))
    for text in args.texts:
        stream.write(text)
        print(f"stream {text!r} -> echoed {bytes(echoed.get(timeout=WAIT)).decode()!r}")
    stream.end()
    echoed.get(timeout=WAIT)  # the server ends its side too
    client.disconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
