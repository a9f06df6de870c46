"""Handlers for exit_script.py, kept in a module of their own: at exit the
interpreter tears modules down one by one, and an endpoint may outlive the
module that holds its handlers."""

import threading

import _tamvix as t

from harness import payload

dropped = threading.Event()


def install_echo(server):
    """A request handler and a close callback that refer to the server."""
    def echo(hdl, reader):
        server.send(hdl, payload(2, "echo"))
        return payload(1, reader.read_string())

    server.register_anon_request_handler(1, echo)
    server.set_on_close_callback(lambda hdl: server)


def install_self_drop(holder, client_holder):
    """Op 90 makes the server send op 91 to the client and drop the last
    reference to itself; op 91 makes the client drop its own."""
    def on_op(hdl, p):
        holder[0].send(hdl, payload(91))
        holder.clear()
        dropped.set()

    holder[0].register_anon_op_handler(90, on_op)
    client_holder[0].register_op_handler(91, lambda p: client_holder.clear())


def note_disconnect():
    dropped.set()


def request(client):
    return t.PayloadReader(client.sync_request(payload(1, "hello"))).read_string()
