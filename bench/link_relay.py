#!/usr/bin/env python3
"""A TCP relay that makes 127.0.0.1 look like a long link: every connection gets its own rate cap
(bytes per second, each direction) and a round-trip delay, as a CI runner far from its bucket sees.

    python3 bench/link_relay.py --target 127.0.0.1:7480 --rate-mb 10 --rtt-ms 40 [--port 0]

prints "http://127.0.0.1:PORT" on its first line and relays until SIGINT or SIGTERM. The bytes in
flight in each direction are bounded by the bandwidth-delay product (plus one chunk), so a sender
sees the back-pressure of a real window instead of an endless buffer.
"""

import argparse
import asyncio
import collections
import signal
import sys
import time

CHUNK = 16384


class Pipe:
    """One direction of one connection: bytes read now are written `delay` seconds later, no faster
    than `rate` bytes a second."""

    def __init__(self, reader, writer, rate, delay):
        self.reader, self.writer = reader, writer
        self.rate, self.delay = rate, delay
        self.queue = collections.deque()
        self.queued = 0
        self.limit = max(int(rate * delay * 2), CHUNK) + CHUNK
        self.changed = asyncio.Event()
        self.eof = False

    async def pull(self):
        try:
            while data := await self.reader.read(CHUNK):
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


async def relay(client_reader, client_writer, target, rate, delay):
    try:
        server_reader, server_writer = await asyncio.open_connection(*target)
    except OSError:
        client_writer.close()
        return
    up = Pipe(client_reader, server_writer, rate, delay)
    down = Pipe(server_reader, client_writer, rate, delay)
    await asyncio.gather(up.pull(), up.push(), down.pull(), down.push())
    for w in (client_writer, server_writer):
        w.close()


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

    server = await asyncio.start_server(lambda r, w: relay(r, w, target, rate, delay), "127.0.0.1", args.port)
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
