# The state of the userspace engine of the link named by the first
# argument, as "wg show LINK dump" would print it, every key replaced, so that nothing secret leaves this program.
# Asked every 2 s by the handshake publisher: it loads the C socket module
# alone and no site set-up (python3 -I -S). Exit status 1 when the engine
# did not answer, or answered with an error.
import _socket as socket, sys
def num(v):
    return v if v and len(v) <= 18 and all(c in "0123456789" for c in v) else "0"
try:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(2)
    s.connect("/var/run/wireguard/%s.sock" % sys.argv[1])
    s.sendall(b"get=1\n\n")
    buf = b""
    while not buf.endswith(b"\n\n") and len(buf) < 1 << 20:
        part = s.recv(65536)
        if not part:
            break
        buf += part
    s.close()
except OSError:
    sys.exit(1)
peers, cur, errno = [], None, None
for line in buf.decode("utf-8", "replace").split("\n"):
    key, _, value = line.partition("=")
    if key == "public_key":
        cur = {"last_handshake_time_sec": "0", "rx_bytes": "0", "tx_bytes": "0"}
        peers.append(cur)
    elif key == "errno":
        errno = value
    elif cur is not None and key in cur:
        cur[key] = num(value)
if errno != "0":
    sys.exit(1)
print("(hidden)\t(hidden)\t0\toff")
for p in peers:
    print("(hidden)\t(none)\t(none)\t(none)\t%s\t%s\t%s\toff"
          % (p["last_handshake_time_sec"], p["rx_bytes"], p["tx_bytes"]))
