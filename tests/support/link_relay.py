#!/usr/bin/env python3
"""A TCP relay that makes 127.0.0.1 look like a long link: every connection gets its own rate cap
(bytes per second, each direction) and a round-trip delay, as a CI runner far from its bucket sees.

    python3 tests/support/link_relay.py --target 127.0.0.1:7480 --rate-mb 10 --rtt-ms 40 [--port 0]

prints "http://127.0.0.1:PORT" on its first line and relays until SIGINT or SIGTERM. The bytes in
flight in each direction are bounded by the bandwidth-delay product (plus one chunk), so a sender
sees the back-pressure of a real window instead of an endless buffer.

In a test, on a thread of its own:

    with LinkRelay(s3.endpoint, rate_mb=0.3) as link:       # link.endpoint in front of s3.endpoint
        ...
    LinkRelay(s3.endpoint, rate_mb=10, stall_after=MIB)     # each connection stops reading its
                                                            # client after 1 MiB, for good
"""

import argparse
import asyncio
import collections
import signal
import sys
import threading
import time
import urllib.parse

CHUNK = 16384


class Pipe:
    """One direction of one connection: bytes read now are written `delay` seconds later, no faster
    than `rate` bytes a second. With `stall_after`, it reads no more once it has read that many."""

    def __init__(self, reader, writer, rate, delay, stall_after=None):
        self.reader, self.writer = reader, writer
        self.rate, self.delay = rate, delay
        self.stall_after = stall_after
        self.queue = collections.deque()
        self.queued = 0
        self.limit = max(int(rate * delay * 2), CHUNK) + CHUNK
        self.changed = asyncio.Event()
        self.eof = False

    async def pull(self):
        pulled = 0
        try:
            while True:
                wanted = CHUNK
                if self.stall_after is not None:
                    wanted = min(wanted, self.stall_after - pulled)
                    if wanted <= 0:
                        await asyncio.Event().wait()  # a peer that stops reading: until the relay stops
                data = await self.reader.read(wanted)
                if not data:
                    break
                pulled += len(data)
                while self.queued >= self.limit:
                    self.changed.clear()
                    await self.changed.wait()
                self.queue.append((time.monotonic() + self.delay, data))
                self.queued += len(data)
                self.changed.set()
        except (ConnectionError, OSError):
            pass
        self.eof = True
        self.changed.set()

    async def push(self):
        sent_until = time.monotonic()  # when the cap allows the next byte to leave
        try:
            while True:
                if not self.queue:
                    if self.eof:
                        break
                    self.changed.clear()
                    await self.changed.wait()
                    continue
                due, data = self.queue.popleft()
                self.queued -= len(data)
                self.changed.set()
                now = time.monotonic()
                # Time lost to a late wake-up is made up, but an idle link earns no burst beyond 10 ms.
                start = max(due, sent_until, now - 0.01)
                sent_until = start + len(data) / self.rate
                if sent_until > now:
                    await asyncio.sleep(sent_until - now)
                self.writer.write(data)
                await self.writer.drain()
            if self.writer.can_write_eof():
                self.writer.write_eof()
        except (ConnectionError, OSError):
            pass


# asyncio keeps its tasks by weak references only: a connection whose pipes all wait on each other (a
# stalled one) would be collected while it runs.
_connections = set()


async def relay(client_reader, client_writer, target, rate, delay, stall_after=None):
    task = asyncio.current_task()
    _connections.add(task)
    try:
        try:
            server_reader, server_writer = await asyncio.open_connection(*target)
        except OSError:
            client_writer.close()
            return
        up = Pipe(client_reader, server_writer, rate, delay, stall_after)
        down = Pipe(server_reader, client_writer, rate, delay)
        try:
            await asyncio.gather(up.pull(), up.push(), down.pull(), down.push())
        finally:
            for w in (client_writer, server_writer):
                w.close()
    finally:
        _connections.discard(task)


async def serve(target, rate, delay, port=0, stall_after=None):
    """The listening server on 127.0.0.1:`port` (0 for a free one), relaying to `target` (host, port)."""
    return await asyncio.start_server(lambda r, w: relay(r, w, target, rate, delay, stall_after), "127.0.0.1", port)


class LinkRelay:
    """The relay on a thread of the calling process, in front of `target` (an http:// URL), with `rate_mb`
    MB (10^6 bytes) a second per connection and direction and `rtt_ms` of round trip; `stall_after`
    bytes from the client, when given, after which each connection reads nothing more from it."""

    def __init__(self, target, rate_mb, rtt_ms=0.0, stall_after=None):
        address = urllib.parse.urlsplit(target)
        self.target = (address.hostname, address.port)
        self.rate, self.delay = rate_mb * 1e6, rtt_ms / 2000.0
        self.stall_after = stall_after
        self.port = None
        self._loop = None
        self._thread = None

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        self._loop = asyncio.new_event_loop()
        server = self._loop.run_until_complete(serve(self.target, self.rate, self.delay, 0, self.stall_after))
        self.port = server.sockets[0].getsockname()[1]
        self._thread = threading.Thread(target=self._run, args=(server,), daemon=True)
        self._thread.start()
        return self

    def _run(self, server):
        loop = self._loop
        asyncio.set_event_loop(loop)
        loop.run_forever()
        server.close()
        tasks = asyncio.all_tasks(loop)
        for task in tasks:
            task.cancel()
        loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
        loop.run_until_complete(server.wait_closed())
        loop.close()

    def stop(self):
        if self._thread is not None:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(timeout=10)
            self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--target", required=True, help="HOST:PORT of the real server")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--rate-mb", type=float, required=True, help="MB (10^6 bytes) a second per connection")
    parser.add_argument("--rtt-ms", type=float, required=True, help="round-trip time added, in milliseconds")
    args = parser.parse_args()
    host, _, port = args.target.rpartition(":")
    target = (host, int(port))
    rate, delay = args.rate_mb * 1e6, args.rtt_ms / 2000.0

    server = await serve(target, rate, delay, args.port)
    print(f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}", flush=True)
    stop = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        asyncio.get_running_loop().add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(130)
