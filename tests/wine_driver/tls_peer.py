#!/usr/bin/env python3
"""Peers of the service's TLS handshake that nxr-client cannot play, for tls_checks.sh.

The client of the service connects and then plays the TLS server; the service sends the
ClientHello. Each command prints one line per thing seen, flushed at once:

  stall PORT           connect, read the ClientHello, then say nothing: "hello N bytes",
                       then "closed after S s" (counted from the ClientHello) once the service
                       closes, or "still open after S s" at the bound
  garbage PORT         connect, read the ClientHello, answer with an HTTP request instead of a
                       ServerHello: "hello N bytes", then "closed after S s" or "still open ..."
  no-certificate PORT  connect and play a TLS server that has no certificate (anonymous suites
                       only): "handshake: ..." with what OpenSSL says, then "closed after S s"
  records LISTEN TARGET
                       one connection accepted on 127.0.0.1:LISTEN relayed to 127.0.0.1:TARGET
                       as it is, with the TLS record headers each way: "listening", then
                       "client> TYPE LENGTH" / "service> TYPE LENGTH" per record, "client> end" /
                       "service> end" when a side closes its half; ends once both have
  straddle PORT GO     a plain client's announcement of one device (bus id 9-1) in two parts:
                       its op_common header, "header sent", then nothing until the file GO
                       exists ("go after S s", from the header), then the rest: "rest sent",
                       "closed after S s" (from the rest) or "still open after S s", then
                       "received N bytes" (what the service sent meanwhile)
Each prints "local port N" (its own end, as the service's events name it) once connected.
Every wait is bounded (BOUND seconds, 30 unless NXR_PEER_BOUND says otherwise).
"""
import os
import socket
import ssl
import sys
import threading
import time

BOUND = float(os.environ.get("NXR_PEER_BOUND", "30"))


def say(line):
    print(line, flush=True)


def connect(port):
    sock = socket.create_connection(("127.0.0.1", int(port)), timeout=BOUND)
    say("local port %d" % sock.getsockname()[1])
    return sock


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_record(sock):
    """One whole TLS record (the ClientHello), or what came before the end."""
    header = read_exactly(sock, 5)
    if len(header) < 5:
        return header
    return header + read_exactly(sock, int.from_bytes(header[3:5], "big"))


def wait_closed(sock, since):
    """Reads and drops until the service closes (or resets) the connection, or the bound;
    how many bytes came."""
    received = 0
    sock.settimeout(0.5)
    while time.monotonic() - since < BOUND:
        try:
            data = sock.recv(4096)
            if not data:
                break
            received += len(data)
        except socket.timeout:
            continue
        except OSError:  # a reset is a close too
            break
    else:
        say("still open after %.1f s" % (time.monotonic() - since))
        return received
    say("closed after %.1f s" % (time.monotonic() - since))
    return received


def stall(port, answer=None):
    sock = connect(port)
    hello = read_record(sock)
    since = time.monotonic()
    say("hello %d bytes, record type %d" % (len(hello), hello[0] if hello else -1))
    if answer is not None:
        sock.sendall(answer)
    wait_closed(sock, since)
    sock.close()


def no_certificate(port):
    sock = connect(port)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers("aNULL:@SECLEVEL=0")
    raw = sock.dup()  # the connection, for the wait below, whatever the TLS object does with its own
    since = time.monotonic()
    try:
        tls = context.wrap_socket(sock, server_side=True)
        say("handshake: done (%s)" % (tls.cipher(),))
        tls.close()
    except (ssl.SSLError, OSError) as error:
        say("handshake: %s" % (error,))
    wait_closed(raw, since)
    raw.close()


def straddle(port, go):
    # op_common (version 0x0111, the announcement 0x000A, status 0), then the count and the
    # 56-byte record with its bus id at offset 12.
    header = (0x0111).to_bytes(2, "big") + (0x000A).to_bytes(2, "big") + bytes(4)
    record = bytearray(56)
    record[12:15] = b"9-1"
    rest = (1).to_bytes(4, "big") + bytes(record)
    sock = connect(port)
    sock.sendall(header)
    since = time.monotonic()
    say("header sent")
    while not os.path.exists(go):
        if time.monotonic() - since >= BOUND:
            say("no go after %.1f s" % (time.monotonic() - since))
            sock.close()
            return
        time.sleep(0.05)
    say("go after %.1f s" % (time.monotonic() - since))
    try:
        sock.sendall(rest)
        say("rest sent")
    except OSError as error:
        say("rest not sent: %s" % (error,))
    received = wait_closed(sock, time.monotonic())
    say("received %d bytes" % received)
    sock.close()


def records(listen, target):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", int(listen)))
    server.listen(1)
    server.settimeout(BOUND)
    say("listening")
    client, _ = server.accept()
    server.close()
    service = socket.create_connection(("127.0.0.1", int(target)), timeout=BOUND)
    say("local port %d" % service.getsockname()[1])
    lock = threading.Lock()

    def pump(source, sink, name):
        pending = b""
        source.settimeout(None)
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                with lock:
                    say("%s end" % name)
                try:
                    sink.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            pending += data
            while len(pending) >= 5:
                length = int.from_bytes(pending[3:5], "big")
                if len(pending) < 5 + length:
                    break
                with lock:
                    say("%s %d %d" % (name, pending[0], length))
                pending = pending[5 + length:]
            try:
                sink.sendall(data)
            except OSError:
                pass

    threads = [threading.Thread(target=pump, args=(client, service, "client>")),
               threading.Thread(target=pump, args=(service, client, "service>"))]
    for thread in threads:
        thread.daemon = True
        thread.start()
    for thread in threads:
        thread.join(4 * BOUND)
    client.close()
    service.close()


def main(argv):
    if len(argv) == 3 and argv[1] == "stall":
        stall(argv[2])
    elif len(argv) == 3 and argv[1] == "garbage":
        stall(argv[2], b"GET / HTTP/1.1\r\nHost: desktop\r\n\r\n")
    elif len(argv) == 3 and argv[1] == "no-certificate":
        no_certificate(argv[2])
    elif len(argv) == 4 and argv[1] == "straddle":
        straddle(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "records":
        records(argv[2], argv[3])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
