#!/usr/bin/env python3
"""nxr-client's throughput, plain and through its encrypted channel.

Python plays the service: it listens, lets nxr-client connect, (for TLS) runs the TLS client with
the desktop's test certificate, imports the device, configures it and then moves 64 KiB bulk OUT
transfers and reads them back with 64 KiB bulk IN transfers, checking every byte. It prints the
megabytes a second moved both ways together, the median of the runs and their range.

Usage: tls_throughput.py NXR_CLIENT [ROUNDS [RUNS]]   (Linux build; needs bash and openssl)
"""
import hashlib
import os
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import time

CHUNK = 65536
VERSION = 0x0111


def header(code):
    return struct.pack(">HHI", VERSION, code, 0)


def submit(sequence, direction, endpoint, length, setup=b"\0" * 8, data=b""):
    return struct.pack(">IIIIIIIIII", 1, sequence, 0x00010002, direction, endpoint, 0, length, 0, 0, 0) + setup + data


def read_exact(connection, length):
    got = bytearray()
    while len(got) < length:
        piece = connection.recv(length - len(got))
        if not piece:
            raise EOFError("nxr-client closed the connection")
        got += piece
    return bytes(got)


def run_once(client, certificates, mode, rounds):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(20)
    arguments = [client, "--port", str(listener.getsockname()[1])]
    if mode != "plain":
        with open(os.path.join(certificates, "desktop.pem")) as pem:  # the certificate, then the key
            end = "-----END CERTIFICATE-----"
            der = ssl.PEM_cert_to_DER_cert(pem.read().split(end)[0] + end + "\n")
        arguments += ["--tls-cert", os.path.join(certificates, "client.pem"),
                      "--tls-key", os.path.join(certificates, "client.key"),
                      "--tls-service-sha256", hashlib.sha256(der).hexdigest()]
    program = subprocess.Popen(arguments, stdout=subprocess.DEVNULL)
    try:
        connection, _ = listener.accept()
        connection.settimeout(20)
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if mode != "plain":
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            context.maximum_version = ssl.TLSVersion.TLSv1_2 if mode == "TLS 1.2" else ssl.TLSVersion.TLSv1_3
            context.load_cert_chain(os.path.join(certificates, "desktop.pem"))
            connection = context.wrap_socket(connection)
        read_exact(connection, 8 + 4 + 56)                       # the announcement of one device
        connection.sendall(header(0x8005))
        read_exact(connection, 8 + 4 + 312 + 4)                  # the list: one device, one interface
        connection.sendall(header(0x8003))
        read_exact(connection, 8 + 312)                          # the import reply
        connection.sendall(submit(1, 0, 0, 0, bytes([0, 9, 1, 0, 0, 0, 0, 0])))  # SET_CONFIGURATION(1)
        read_exact(connection, 48)
        data = bytes(range(256)) * (CHUNK // 256)
        sequence = 2
        started = time.perf_counter()
        for _ in range(rounds):
            connection.sendall(submit(sequence, 0, 2, CHUNK, data=data))
            read_exact(connection, 48)
            connection.sendall(submit(sequence + 1, 1, 1, CHUNK))
            if read_exact(connection, 48 + CHUNK)[48:] != data:
                raise RuntimeError("the data came back changed")
            sequence += 2
        elapsed = time.perf_counter() - started
        connection.close()
        program.wait(timeout=20)
        return 2 * rounds * CHUNK / elapsed / 1e6
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        listener.close()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    client = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "make_test_certificates.sh")
    with tempfile.TemporaryDirectory() as certificates:
        subprocess.run(["bash", script, certificates], check=True, stdout=subprocess.DEVNULL)
        for mode in ("plain", "TLS 1.2", "TLS 1.3"):
            rates = [run_once(client, certificates, mode, rounds) for _ in range(runs)]
            print(f"{mode:8} median {statistics.median(rates):7.1f} MB/s, range {min(rates):.1f} to {max(rates):.1f} "
                  f"({runs} runs of {rounds} x 64 KiB out and back)")


if __name__ == "__main__":
    main()
