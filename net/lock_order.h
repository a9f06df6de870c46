// The order of every lock the endpoints take, with the interpreter lock of
// the Python module above them: the one place that says it, which the
// endpoints' cores, their units and the module point to. It holds no code;
// nothing needs to include it.
//
// A lock is only ever taken while holding locks above it in this list,
// never one below it. Waiting for a network thread counts as taking a lock
// that the network thread may hold: it is done holding only the locks
// above the first one that thread takes.
//
//   0. The interpreter lock, held by the Python module's callers. It comes
//      first: a network thread keeps it from one Python handler to the
//      next and takes the locks below with it held (python/interpreter.h,
//      HandlerLock), and no thread waits for it while it holds one of
//      ours, since handlers and callbacks are called, copied out of their
//      tables and destroyed with none of ours held. What waits for a
//      network thread (run, stop, connect, disconnect, the synchronous
//      requests, an endpoint's destruction) and the registrations are
//      entered with it released (python/interpreter.h, Unlocked).
//   1. An endpoint's lifecycle_mutex_: run, stop, connect, disconnect and
//      the destructors hold it on application threads, also while they
//      wait for the network thread, which never takes it. The network
//      thread's own lock (NetworkThread) is taken under it and under
//      nothing else.
//   2. A stream's anchor (StreamAnchor): a Stream's send holds it while it
//      sends, so everything a send takes comes under it.
//   3. The server's identity table (IdentityTable): a send or a request to
//      an identity holds it while it sends.
//   4. The session lock: the server's records_mutex_ (its records and the
//      sessions in them), the client's send_mutex_ (its phase and its
//      session). Held while a packet is opened (on the server) or sealed
//      into its connection's writer, while a request or a stream is stored
//      for a session that is ready, and while a phase changes.
//   5. Taken under 4 or alone, and then held alone: the pending requests'
//      lock (PendingRequests, which completes a request under it and so
//      only wakes its waiter), the stream table's (StreamTable), a
//      connection's writer's (FrameWriter: a packet is sealed into it under
//      4, and the write follows under the writer's lock alone), and the
//      callback slots' (SharedSlot).
//   6. The WebSocket library's own locks (a connection's state and write
//      locks, its endpoint's, its log's) and asio's: the network thread
//      takes them with none of ours held, an application thread under 1
//      at most.
//   7. The failure log's lock (FailureLog), and under it the line writer's
//      (LineWriter): a line is written with none of ours held, but the
//      library writes its error log under its own log lock (6), through
//      the endpoint's LibraryLog.
//
// Every other lock is held alone, for its own table, with no other lock
// taken meanwhile and none of ours held when it is taken: the rate
// limiter's, the handler tables' (HandlerTable) and the stream handlers'
// (StreamHandlers). Those copy a pointer to a handler under their lock and
// never the handler itself, so that no Python-backed handler takes the
// interpreter lock under them. The module's own locks (a callable owner's,
// the live endpoints') are held alone too, the first under the
// interpreter lock, and under a stream table's lock (5) as well when the
// cycle collector is shown the callables of an endpoint's streams
// (for_each_stream).
#pragma once
