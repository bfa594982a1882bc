# Root-only copies of uapi.txt and wg.conf of the state directory owner,
# then the engine configuration from the first of them. Run by the
# bring-up as root, isolated (python3 -I -S), beside the rest of the run.
#
# argv: UID GID RUNTIME_DIR UAPI WG_CONF
# Prints, one a line: the paths of the two private copies made in
# RUNTIME_DIR, 1 or 0 for each copy (the file of that user copied, or
# refused), and 1 or 0 for UAPI removed with the rights of that user.
# Then reads "configure IFACE" lines: hands the first copy to the
# userspace engine of IFACE and answers "ok", or "failed" with the
# complaint of the engine. Both copies go once the engine has its
# configuration, or when the input closes.
import os, stat, sys
uid, gid, rundir = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def private_file(prefix):
    while True:
        path = os.path.join(rundir, prefix + os.urandom(6).hex())
        try:
            return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600), path
        except FileExistsError:
            continue
def copy(src, dest_fd):
    if not src.startswith("/"):
        return False
    try:
        fd = os.open(src, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_uid != uid or st.st_size > 16384:
            return False
        data = os.read(fd, 16385)
    finally:
        os.close(fd)
    if len(data) > 16384:
        return False
    os.write(dest_fd, data)
    return True
def remove_as_user(path):
    if not path.startswith("/"):
        return False
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            os._exit(0)
        except BaseException:
            os._exit(1)
    return os.waitpid(pid, 0)[1] == 0
def configure(path, iface):
    import _socket, time
    if not (0 < len(iface) <= 15 and all(c.isascii() and (c.isalnum() or c in "_.-") for c in iface)):
        return "failed"
    try:
        with open(path, "rb") as f:
            data = f.read()
        if not data:
            return "failed"
        # The engine binds its socket a moment before it listens: a
        # refusal in that gap is asked again, within the same 5 s.
        deadline = time.monotonic() + 5
        while True:
            s = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
            s.settimeout(5)
            try:
                s.connect("/var/run/wireguard/%s.sock" % iface)
                break
            except ConnectionRefusedError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        s.sendall(data)
        s.shutdown(_socket.SHUT_WR)
        reply = s.recv(4096).decode("utf-8", "replace")
        s.close()
    except OSError as e:
        return "failed %s" % (e.strerror or "no answer")
    return "ok" if "errno=0" in reply else "failed " + " ".join(reply.split())
made = []
try:
    for prefix in (".uapi.", ".wg-conf."):
        fd, path = private_file(prefix)
        made.append((fd, path))
        print(path, flush=True)
    for (fd, path), src in zip(made, sys.argv[4:6]):
        print(1 if copy(src, fd) else 0, flush=True)
        os.close(fd)
    print(1 if remove_as_user(sys.argv[4]) else 0, flush=True)
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "configure" and made:
            answer = configure(made[0][1], words[1])
            # The engine holds its configuration now: the copies go at once.
            for fd, path in made:
                try:
                    os.unlink(path)
                except OSError:
                    pass
            made = []
            print(answer, flush=True)
finally:
    for fd, path in made:
        try:
            os.unlink(path)
        except OSError:
            pass
