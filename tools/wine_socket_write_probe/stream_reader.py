#!/usr/bin/env python3
"""The other end of socket_write_probe: accepts one connection on 127.0.0.1:PORT, checks that
each 64-bit little-endian word of the stream is its own offset, sends 48 bytes back for every
SIZE bytes received, and prints the offset the stream ends at (words lost shorten nothing: the
offset follows the words) and how many times the stream jumped (a lost or repeated buffer)."""
import socket, struct, sys
port, size = int(sys.argv[1]), int(sys.argv[2])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(1)
print("listening", flush=True)
connection, _ = listener.accept()
connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
offset, held, jumps, next_reply = 0, b"", 0, size
try:
    while True:
        piece = connection.recv(1 << 20)
        if not piece:
            break
        held += piece
        whole = len(held) // 8 * 8
        words = struct.unpack("<%dQ" % (whole // 8), held[:whole])
        for i, word in enumerate(words):
            if word != offset + i * 8:
                jumps += 1
                if jumps <= 3:
                    print("the stream jumps at offset", offset + i * 8, "to", word, flush=True)
                offset = word - i * 8
                break
        offset += whole
        held = held[whole:]
        while offset >= next_reply:
            connection.sendall(b"r" * 48)
            next_reply += size
except ConnectionResetError:
    print("reset by the probe", flush=True)
print("reader: the stream ends at offset %d, %d jumps" % (offset, jumps), flush=True)
