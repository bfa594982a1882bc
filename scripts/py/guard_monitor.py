# The kill switch's guard wakes at every change of the ruleset: this
# program, kept running beside root's handshake publisher, prints one line
# per committed nftables transaction, as nft's monitor prints it
# ("# new generation N by process PID (NAME)"), and nothing of the rules
# themselves: every change of the ruleset, whoever makes it, ends in such
# a commit, and the publisher looks at the firewall itself. Before a
# commit that touched the kill switch's tables it prints "# ours", or
# "# ours gone" when the transaction left its inet table deleted (a
# reload): a commit of other tables alone cannot change what the kill
# switch does, and a deleted table needs no listing to be known missing.
# Where the kernel dropped notices (its buffer ran full) it prints
# "# lost", which the publisher takes as a change of anything. "# ready"
# once it listens. The commits of the process its argument names (the
# publisher's own helper, whose put-back sets both tables whole as they
# were found) are not printed: they need no look.
import _socket as socket, os, struct, sys

NETLINK_NETFILTER = 12
NFNLGRP_NFTABLES = 7
NEWGEN = (10 << 8) | 15
GEN_ID, GEN_PROC_PID, GEN_PROC_NAME = 1, 2, 3
# Every nftables object's message names its table in attribute 1.
DELTABLE, DESTROYTABLE = (10 << 8) | 2, (10 << 8) | 26
OURS = b"tesmoravpn_killswitch\0"
INET, ARP = 1, 3


def table_of(message):
    """Attribute 1 of a message (its nfgenmsg header skipped), or None."""
    at = 16 + 4
    while at + 4 <= len(message):
        size, kind = struct.unpack_from("=HH", message, at)
        if size < 4:
            return None
        if kind & 0x3fff == 1:
            return message[at + 4:at + size]
        at += (size + 3) & ~3
    return None


def say(text):
    data = text.encode("ascii", "replace")
    while data:
        data = data[os.write(1, data):]


def generation(payload, quiet):
    """The line for a NEWGEN message's payload (after its 4-byte header);
    empty for a commit of process QUIET."""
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
    if pid == quiet:
        return ""
    return "# new generation %d by process %d (%s)\n" % (gen, pid, name)


def main():
    quiet = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else -1
    # Nothing of the publisher's other pipes is held open here.
    os.closerange(3, 1024)
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
    s.bind((0, 1 << (NFNLGRP_NFTABLES - 1)))
    say("# ready\n")
    # What the transaction under way did to the kill switch's tables.
    ours = gone = False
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
                line = generation(data[at + 16:at + size], quiet)
                if line and ours:
                    lines.append("# ours gone\n" if gone else "# ours\n")
                ours = gone = False
                if line:
                    lines.append(line)
            elif size >= 20 and data[at + 16] in (INET, ARP) and table_of(data[at:at + size]) == OURS:
                ours = True
                if data[at + 16] == INET:
                    gone = kind in (DELTABLE, DESTROYTABLE)
            at += (size + 3) & ~3
        if lines:
            say("".join(lines))


try:
    main()
except (OSError, ValueError):
    pass
