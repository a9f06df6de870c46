"""Programs that use the module the way careless callers do, run by
test_caller.py, each as a process of its own:

    caller_script.py SCENARIO [ARGUMENT]

  payload-race       threads assign a Payload's parameters while the main
                     thread sends and requests with it; the server sees
                     only whole payloads (exit 0, 3 if not)
  stream-owner       streams whose handlers hold the last reference to their
                     own endpoint, cancelled after the function that made
                     them returned (prints ["done"])
  daemon MODE N      a daemon thread inside calls that release the
                     interpreter lock while the program exits with status N;
                     MODE: wait, requests, sends, writes, registrations,
                     server-registrations
  late N             an exit function registered before the module's import
                     makes endpoints whose callbacks come after it returned
  fork               endpoints inherited by a child process; the child ends
                     with status 5, the parent with 0 once its own endpoints
                     still work
  collected          the garbage collector runs on another thread while the
                     main thread deletes an endpoint whose handler is busy
                     (the deletion waits without the interpreter lock);
                     prints ["deleted"]
  unconstructed      objects made with __new__() alone, whose __init__()
                     never ran, used as self and as arguments; prints each
                     call's outcome as [call, exception type, text]
  interrupt WHAT [S] Ctrl-C (from the test) while the main thread waits in
                     stop, disconnect, del or at exit (exit: the deletion of
                     the endpoints as the exit unwinds the function that
                     holds them; exit-kept: the shutdown at exit of
                     endpoints still held) for endpoints whose handler is
                     busy for S seconds (4 by default); prints ["waiting"],
                     then ["interrupted"] and ["stopped"]"""

import atexit
import gc
import json
import sys
import threading
import time
import warnings

warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
scenario = sys.argv[1]


def say(*items):
    print(json.dumps(list(items)), flush=True)


def late_endpoints():
    """Runs after the module's own exit hook, which was registered later."""
    keys = t.Crypto.generate_sign_keypair()
    server = t.WsServer(keys, config())
    server.set_on_open_callback(lambda hdl: None)
    late_endpoints.kept = [server]
    port = run_on_free_port(server)
    for _ in range(3):
        client = t.WsClient(pinned(keys), config())
        client.set_on_ready_callback(lambda: None)
        client.set_on_disconnect_callback(lambda: None)
        client.connect(f"ws://127.0.0.1:{port}/")
        late_endpoints.kept.append(client)


if scenario == "late":
    atexit.register(late_endpoints)

import _tamvix as t  # noqa: E402

from harness import config, connect, payload, pinned, run_on_free_port  # noqa: E402

t.Crypto.init()
keys = t.Crypto.generate_sign_keypair()
BUSY, ECHO, SILENT, RACE = 60, 61, 62, 63  # SILENT has no handler: its requests are never answered


def payload_race():
    """Sends carry the payload `sent`, requests the payload `asked`."""
    texts = ("x", "y" * 5000)
    bad = []

    def check(reader):
        if reader.read_string() not in texts:
            bad.append(1)

    server = t.WsServer(keys, config())
    server.register_anon_op_handler(RACE, lambda h, p: check(t.PayloadReader(p)))
    server.register_anon_request_handler(ECHO, lambda h, r: check(r) or payload(ECHO))
    port = run_on_free_port(server)
    clients = [connect(port, keys)[0] for _ in range(3)]
    sent, asked = payload(RACE, texts[0]), payload(ECHO, texts[0])
    short, long = sent.parameters, payload(RACE, texts[1]).parameters
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            sent.parameters = asked.parameters = long
            sent.parameters = asked.parameters = short

    def send(client):
        count = 0
        while not stop.is_set():
            try:
                client.send(sent)
                count += 1
                if count % 50 == 0:
                    client.sync_request(asked)
            except RuntimeError as error:  # a full send queue: the server is behind
                if "send queue" not in str(error):
                    raise

    threads = [threading.Thread(target=flip) for _ in range(2)]
    threads += [threading.Thread(target=send, args=(client,)) for client in clients]
    for thread in threads:
        thread.start()
    time.sleep(3)
    stop.set()
    for thread in threads:
        thread.join()
    for client in clients:
        client.sync_request(asked)  # after every send before it
        client.disconnect()
    server.stop()
    sys.exit(3 if bad else 0)


def stream_owner():
    """One stream per endpoint: the client's stream holds its client, the
    server's its server, and nothing else does."""
    server = t.WsServer(keys, config())
    opened = []
    server.set_on_open_callback(opened.append)
    port = run_on_free_port(server)
    client, _ = connect(port, keys)

    def client_stream():
        owner, _ = connect(port, keys)
        stream = owner.start_stream()
        stream.set_data_handler(lambda data: owner.send(payload(ECHO)))
        return stream

    def server_stream():
        owner = t.WsServer(keys, config())
        seen = []
        owner.set_on_open_callback(seen.append)
        own_port = run_on_free_port(owner)
        peer, _ = connect(own_port, keys)
        while not seen:
            time.sleep(0.01)
        stream = owner.start_stream(seen[0])
        stream.set_cancel_handler(lambda: owner.stop())
        return stream, peer

    streams = [client_stream()]
    stream, peer = server_stream()
    streams.append(stream)
    for stream in streams:
        stream.cancel()  # drops the handler, and with it the endpoint
    peer.disconnect()
    say("done")
    client.disconnect()
    server.stop()


def daemon(mode, status):
    server = t.WsServer(keys, config())
    server.register_anon_request_handler(ECHO, lambda h, r: payload(ECHO))
    port = run_on_free_port(server)
    client, _ = connect(port, keys)
    inside = threading.Event()

    def loop(call):
        while True:
            inside.set()
            try:
                call()
            except RuntimeError:
                pass  # the endpoints are shut down at exit

    stream = client.start_stream()
    calls = {
        "wait": lambda: (inside.set(), client.sync_request(payload(SILENT))),
        "requests": lambda: loop(lambda: client.sync_request(payload(ECHO))),
        "sends": lambda: loop(lambda: client.send(payload(ECHO))),
        "writes": lambda: loop(lambda: stream.write("x" * 100)),
        "registrations": lambda: loop(lambda: client.register_op_handler(ECHO, lambda p: None)),
        "server-registrations": lambda: loop(lambda: server.register_op_handler(ECHO, lambda h, p: None)),
    }
    threading.Thread(target=calls[mode], daemon=True).start()
    inside.wait(10)
    time.sleep(0.05)
    sys.exit(status)


def fork():
    import os
    server = t.WsServer(keys, config())
    server.register_anon_request_handler(ECHO, lambda h, r: payload(ECHO, "echo"))
    port = run_on_free_port(server)
    client, _ = connect(port, keys)
    stream = client.start_stream()
    pid = os.fork()
    if pid == 0:
        refused = []
        for call in (lambda: client.send(payload(ECHO)), lambda: client.sync_request(payload(ECHO)),
                     lambda: server.run(port), lambda: stream.write("x"), client.disconnect, server.stop):
            try:
                call()
            except RuntimeError as error:
                refused.append("fork" in str(error))
        own, _ = connect(port, keys)  # endpoints made in the child work
        answered = own.sync_request(payload(ECHO))
        own.disconnect()
        del client
        sys.exit(5 if refused == [True] * 6 and answered.op_code == ECHO else 4)
    _, child = os.waitpid(pid, 0)
    say("child", os.waitstatus_to_exitcode(child))
    assert client.sync_request(payload(ECHO)).op_code == ECHO  # the parent's connection is whole
    stream.write("x")
    client.disconnect()
    server.stop()


def busy_endpoints(seconds, count):
    """A server on a free port and `count` clients connected to it, whose
    BUSY handlers sit for `seconds`: busy is set as one starts. opened
    gathers the server's connections."""
    busy = threading.Event()

    def slow(*args):
        busy.set()
        time.sleep(seconds)

    server = t.WsServer(keys, config())
    server.register_anon_op_handler(BUSY, slow)
    server.register_anon_request_handler(ECHO, lambda h, r: payload(ECHO))
    opened = []
    server.set_on_open_callback(opened.append)
    port = run_on_free_port(server)
    clients = [connect(port, keys, before=lambda c, e: c.register_op_handler(BUSY, slow))[0] for _ in range(count)]
    return busy, server, clients, opened


def collected():
    """A client, then the server, is deleted while its network thread sits
    in a handler for a while; meanwhile another thread collects garbage
    over and over, and so meets the object while it is deallocated."""
    busy, server, (client, other), opened = busy_endpoints(0.3, 2)
    stop = threading.Event()

    def collect():
        while not stop.is_set():
            gc.collect()

    collector = threading.Thread(target=collect)
    collector.start()
    while len(opened) < 2:
        time.sleep(0.01)
    server.send_anonymous(opened[1], payload(BUSY))
    busy.wait(10)
    busy.clear()
    del other  # the last reference: the deletion waits for the handler
    client.send(payload(BUSY))
    busy.wait(10)
    del server, opened
    stop.set()
    collector.join()
    say("deleted")
    client.disconnect()


def unconstructed():
    def bare(cls):
        return cls.__new__(cls)

    payload_of = payload(ECHO, "x")
    calls = {
        "WsClient.connect": lambda: bare(t.WsClient).connect("ws://127.0.0.1:1/"),
        "WsClient.send": lambda: bare(t.WsClient).send(payload_of),
        "WsClient.sync_request": lambda: bare(t.WsClient).sync_request(payload_of),
        "WsClient.start_stream": lambda: bare(t.WsClient).start_stream(),
        "WsClient.register_op_handler": lambda: bare(t.WsClient).register_op_handler(ECHO, print),
        "WsClient.disconnect": lambda: bare(t.WsClient).disconnect(),
        "WsServer.run": lambda: bare(t.WsServer).run(1),
        "WsServer.set_on_open_callback": lambda: bare(t.WsServer).set_on_open_callback(print),
        "WsServer.stop": lambda: bare(t.WsServer).stop(),
        "CppStream.write": lambda: bare(t.CppStream).write("x"),
        "CppStream.set_data_handler": lambda: bare(t.CppStream).set_data_handler(print),
        "PayloadReader.read_string": lambda: bare(t.PayloadReader).read_string(),
        "PayloadBuilder.add_param": lambda: bare(t.PayloadBuilder).add_param(7),
        "PayloadBuilder.build": lambda: bare(t.PayloadBuilder).build(),
        "Payload.op_code": lambda: bare(t.Payload).op_code,
        "Payload.parameters": lambda: bare(t.Payload).parameters,
        "Payload.serialize": lambda: bare(t.Payload).serialize(),
        "Config.rate_limit": lambda: bare(t.Config).rate_limit,
        "TimeoutConfig.idle_ms": lambda: bare(t.TimeoutConfig).idle_ms,
        "KeyPair.public_key": lambda: bare(t.KeyPair).public_key,
        "PublicKey.__eq__": lambda: bare(t.PublicKey) == t.PublicKey(),
        "PrivateKey.data": lambda: bare(t.PrivateKey).data,
        "Signature.data": lambda: bare(t.Signature).data,
        "ClientHello.serialize": lambda: bare(t.ClientHello).serialize(),
        "SessionKeys.rx": lambda: bare(t.SessionKeys).rx,
        "ConnectionHdl.__repr__": lambda: repr(bare(t.ConnectionHdl)),
        "Role.value": lambda: bare(t.Role).value,
        # As arguments, not only as self.
        "WsClient(bare KeyPair)": lambda: t.WsClient(bare(t.KeyPair)),
        "Crypto.sign(bare PrivateKey)": lambda: t.Crypto.sign([1], bare(t.PrivateKey)),
        "PayloadReader(bare Payload)": lambda: t.PayloadReader(bare(t.Payload)),
    }
    outcomes = []
    for name, call in calls.items():
        try:
            call()
            outcomes.append([name, None, None])
        except Exception as error:
            outcomes.append([name, type(error).__name__, str(error)])
    gc.collect()  # the bare objects are freed, and the collector meets none
    say(*outcomes)


kept = []


def interrupt(what, seconds):
    busy, server, (client,), opened = busy_endpoints(seconds, 1)
    if what == "disconnect":
        while not opened:
            time.sleep(0.01)
        server.send_anonymous(opened[0], payload(BUSY))
    else:
        client.send(payload(BUSY))
    busy.wait(10)
    holder = [server]
    del server
    say("waiting")
    waits = {
        "stop": lambda: holder[0].stop(),
        "disconnect": client.disconnect,
        "del": holder.clear,
    }
    if what == "exit-kept":
        kept.extend((holder, client))
    if what.startswith("exit"):
        sys.exit(6)
    try:
        waits[what]()
        say("not interrupted")
    except KeyboardInterrupt:
        say("interrupted")
    if what == "stop":
        holder[0].stop()
    elif what == "disconnect":
        client.disconnect()
    say("stopped")


if scenario == "payload-race":
    payload_race()
elif scenario == "stream-owner":
    stream_owner()
elif scenario == "daemon":
    daemon(sys.argv[2], int(sys.argv[3]))
elif scenario == "late":
    sys.exit(int(sys.argv[2]))
elif scenario == "fork":
    fork()
elif scenario == "collected":
    collected()
elif scenario == "unconstructed":
    unconstructed()
elif scenario == "interrupt":
    interrupt(sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 4)
