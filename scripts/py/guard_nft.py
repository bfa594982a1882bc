# The kill switch's guard speaks to nftables in process: root's handshake
# publisher keeps this program running beside it and asks it for the
# ruleset's listing, the put-back's transaction and the kill switch's lock,
# where each would otherwise start nft or flock (a program start costs
# several milliseconds of a core; libnftables does a listing in well under
# one). It decides nothing: the publisher compares and chooses. It ends at
# the first fault (no library, a request it does not know, its pipes gone),
# and the publisher runs the programs again from then on.
#
# Requests on standard input, a line each: "list"; "apply LENGTH" and
# LENGTH bytes of nft's input ("apply LENGTH unlock" lets the lock go
# after it); "lock"; "unlock". Each answer is a line
# "STATUS LENGTH" and LENGTH bytes: the listing for "list", nothing for
# the others; "0 0" first, once the library is loaded. Nothing of the
# firewall's text is printed anywhere else.
import ctypes, fcntl, os, sys, time

LOCK_DIR = "/var/lib/tesmoravpn"
LOCK = LOCK_DIR + "/killswitch.lock"
MAX_INPUT = 1 << 22


def library():
    lib = ctypes.CDLL("libnftables.so.1")
    lib.nft_ctx_new.restype = ctypes.c_void_p
    lib.nft_ctx_new.argtypes = [ctypes.c_uint32]
    for name in ("nft_ctx_buffer_output", "nft_ctx_buffer_error"):
        getattr(lib, name).argtypes = [ctypes.c_void_p]
    lib.nft_run_cmd_from_buffer.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.nft_run_cmd_from_buffer.restype = ctypes.c_int
    for name in ("nft_ctx_get_output_buffer", "nft_ctx_get_error_buffer"):
        getattr(lib, name).argtypes = [ctypes.c_void_p]
        getattr(lib, name).restype = ctypes.c_void_p
    ctx = lib.nft_ctx_new(0)
    if not ctx or lib.nft_ctx_buffer_output(ctx) or lib.nft_ctx_buffer_error(ctx):
        sys.exit(1)
    return lib, ctx


def taken(lib, ctx, getter):
    """The buffered text, emptied for the next command: older libraries
    hand back the last text again when a command printed nothing."""
    at = getter(ctx)
    if not at:
        return b""
    text = ctypes.string_at(at)
    if text:
        ctypes.memset(at, 0, 1)
    return text


def run(lib, ctx, command):
    status = lib.nft_run_cmd_from_buffer(ctx, command)
    out = taken(lib, ctx, lib.nft_ctx_get_output_buffer)
    taken(lib, ctx, lib.nft_ctx_get_error_buffer)
    return (0 if status == 0 else 1), out


def lock():
    """The lock every install and put-back of the kill switch takes, as
    flock(1) takes it (the same file, an exclusive flock), waiting at most
    10 s; (status, descriptor or None)."""
    try:
        if os.path.islink(LOCK_DIR) or not os.path.isdir(LOCK_DIR):
            return 0, None
        old = os.umask(0o077)
        try:
            fd = os.open(LOCK, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
        finally:
            os.umask(old)
    except OSError:
        return 0, None
    end = time.monotonic() + 10
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return 0, fd
        except BlockingIOError:
            if time.monotonic() >= end:
                return 1, fd
            time.sleep(0.005)
        except OSError:
            return 1, fd


def answer(status, body=b""):
    data = b"%d %d\n" % (status, len(body)) + body
    while data:
        data = data[os.write(1, data):]


def main():
    lib, ctx = library()
    held = None
    source = sys.stdin.buffer
    answer(0, b"")
    while True:
        line = source.readline(64)
        if not line.endswith(b"\n"):
            return
        words = line.split()
        if words == [b"list"]:
            answer(*run(lib, ctx, b"list ruleset"))
        elif (len(words) == 2 or words[2:] == [b"unlock"]) and words[0] == b"apply" and \
                words[1].isdigit() and int(words[1]) <= MAX_INPUT:
            text = source.read(int(words[1]))
            if len(text) != int(words[1]) or b"\0" in text:
                return
            status = run(lib, ctx, text)[0]
            if len(words) == 3 and held is not None:
                os.close(held)
                held = None
            answer(status)
        elif words == [b"lock"]:
            if held is not None:
                os.close(held)
            status, held = lock()
            answer(status)
        elif words == [b"unlock"]:
            if held is not None:
                os.close(held)
                held = None
            answer(0)
        else:
            return


try:
    main()
except (OSError, ValueError):
    pass
