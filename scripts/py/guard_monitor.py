# The kill switch's guard wakes at every change of the ruleset: this
# program, kept running beside root's handshake publisher, prints one line
# per committed nftables transaction, as nft's monitor prints it
# ("# new generation N by process PID (NAME)"), and nothing of the rules
# themselves: every change of the ruleset, whoever makes it, ends in such
# a commit, and the publisher looks at the firewall itself. Where the
# kernel dropped notices (its buffer ran full) it prints "# lost", which
# the publisher takes as a change. "# ready" once it listens.
import _socket as socket, os, struct

NETLINK_NETFILTER = 12
NFNLGRP_NFTABLES = 7
NEWGEN = (10 << 8) | 15
GEN_ID, GEN_PROC_PID, GEN_PROC_NAME = 1, 2, 3


def say(text):
    data = text.encode("ascii", "replace")
    while data:
        data = data[os.write(1, data):]


def generation(payload):
    """The line for a NEWGEN message's payload (after its 4-byte header)."""
    gen, pid, name = 0, 0, ""
    at = 4
    while at + 4 <= len(payload):
        size, kind = struct.unpack_from("=HH", payload, at)
        if size < 4:
            break
        value = payload[at + 4:at + size]
        kind &= 0x3fff
        if kind == GEN_ID and len(value) >= 4:
            gen = struct.unpack_from(">I", value)[0]
        elif kind == GEN_PROC_PID and len(value) >= 4:
            pid = struct.unpack_from(">I", value)[0]
        elif kind == GEN_PROC_NAME:
            name = value.split(b"\0", 1)[0].decode("ascii", "replace")
            name = "".join(c for c in name if c.isalnum() or c in "._-")[:32]
        at += (size + 3) & ~3
    return "# new generation %d by process %d (%s)\n" % (gen, pid, name)


def main():
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
    s.bind((0, 1 << (NFNLGRP_NFTABLES - 1)))
    say("# ready\n")
    while True:
        try:
            data = s.recv(1 << 16)
        except OSError as e:
            if e.errno == 105:  # ENOBUFS: notices were dropped
                say("# lost\n")
                continue
            raise
        if not data:
            return
        lines = []
        at = 0
        while at + 16 <= len(data):
            size, kind = struct.unpack_from("=IH", data, at)
            if size < 16 or at + size > len(data):
                break
            if kind == NEWGEN:
                lines.append(generation(data[at + 16:at + size]))
            at += (size + 3) & ~3
        if lines:
            say("".join(lines))


try:
    main()
except (OSError, ValueError):
    pass
