#!/usr/bin/env python3
"""Checks the assembled root scripts against scripts/ and scripts/lib/.

usage: check_assembly.py SCRIPTS_DIR RENDERED_DIR

RENDERED_DIR holds every embedded script rendered with sample values.
Checks: each "# BEGIN x" … "# END x" copy equals scripts/lib/x byte for byte,
once each "#@python NAME" line in it is replaced by scripts/py/NAME;
each script carries exactly its blocks in the fixed order; every
here-document ends at its own terminator and holds exactly the helper it is
meant to write.
"""
import os
import re
import sys

ROOT_ENV, BASICS, ENDPOINT, FRESH, STEALTH, HANDSHAKE, DNS, UNDERLAY, KILLSWITCH, RECOVERY, TEARDOWN, META = (
    "root_env.sh", "basics.sh", "endpoint_choice.sh", "fresh_peer_read.sh", "stealth_transport.sh",
    "handshake_publisher.sh", "dns_restore.sh", "underlay_routes.sh", "killswitch.sh",
    "recovery_pin.sh", "teardown_steps.sh", "meta_rewrite.sh")
# Root's files, which the handshake publisher's installer writes through.
ROOTFILES = "root_files.sh"
# The bring-up's own tools.
BRINGUP_OWN = ["bringup_user.sh", "bringup_install.sh", "run_time.sh", "bringup_addresses.sh",
               "engine_config.sh", "engine_run.sh", "bringup_proofs.sh"]

CARRIES = {
    "cleanup-killswitch.sh": [ROOT_ENV, BASICS, DNS, UNDERLAY, TEARDOWN],
    "killswitch-cleanup.sh": [ROOT_ENV, BASICS, DNS, UNDERLAY, TEARDOWN],
    "path-adapt.sh": [ROOT_ENV, BASICS, ENDPOINT, FRESH, STEALTH, HANDSHAKE, ROOTFILES, DNS, UNDERLAY, KILLSWITCH, META],
    "recover-swap.sh": [ROOT_ENV, BASICS, ENDPOINT, FRESH, STEALTH, HANDSHAKE, ROOTFILES, DNS, UNDERLAY, KILLSWITCH, RECOVERY, META],
    "teardown.sh": [ROOT_ENV, BASICS, HANDSHAKE, ROOTFILES, DNS, UNDERLAY, KILLSWITCH, RECOVERY, TEARDOWN],
    "teardown-script.sh": [ROOT_ENV, BASICS, HANDSHAKE, ROOTFILES, DNS, UNDERLAY, RECOVERY, TEARDOWN],
    "refresh-route.sh": [ROOT_ENV, BASICS, META],
}
# The bring-up's own blocks, then those of each helper it installs.
INSTALLS = [("SOFT_CLEANUP", "cleanup-killswitch.sh"), ("SOFT_PATH", "path-adapt.sh"),
            ("RECOVER_SWAP", "recover-swap.sh"), ("SOFT_TEARDOWN", "teardown.sh")]
# The kill switch's own functions are the bring-up's alone.
CARRIES["bringup.sh"] = [ROOT_ENV, BASICS, ENDPOINT, FRESH, STEALTH, HANDSHAKE, DNS, UNDERLAY, KILLSWITCH, ROOTFILES] + BRINGUP_OWN + sum(
    (CARRIES[h] for _, h in INSTALLS), [])
CARRIES["reconnect-wrapper.sh"] = CARRIES["bringup.sh"]

HEREDOC = re.compile(r"<<-?\s*(['\"]?)([A-Za-z_][A-Za-z0-9_]*)\1")

failures = []


def fail(msg):
    failures.append(msg)


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


def blocks_in(name, text):
    found = []
    for m in re.finditer(r"^# BEGIN (\S+)\n", text, re.M):
        block = m.group(1)
        end = text.find("# END %s\n" % block, m.end())
        if end < 0:
            fail("%s: block %s has no end marker" % (name, block))
            continue
        found.append((block, text[m.end():end]))
    return found


def heredocs(text):
    """Top-level here-documents: (terminator, body or None when unended)."""
    lines = text.split("\n")
    i, docs = 0, []
    while i < len(lines):
        m = HEREDOC.search(lines[i])
        i += 1
        if not m or lines[i - 1].lstrip().startswith("#"):
            continue
        term = m.group(2)
        try:
            end = lines.index(term, i)
        except ValueError:
            docs.append((term, None))
            break
        docs.append((term, "\n".join(lines[i:end]) + "\n"))
        i = end + 1
    return docs


PYTHON = re.compile(r"^#@python ([A-Za-z0-9_-]+\.py)\n", re.M)


def with_python(scripts_dir, text):
    """TEXT with each "#@python NAME" line replaced as the build does: the
    program's text, its single quotes written '\\'' inside the string."""
    def program(m):
        return read(os.path.join(scripts_dir, "py", m.group(1))).replace("'", "'\\''")
    return PYTHON.sub(program, text)


def main(scripts_dir, rendered_dir):
    lib = {b: with_python(scripts_dir, read(os.path.join(scripts_dir, "lib", b)))
           for b in os.listdir(os.path.join(scripts_dir, "lib"))}
    if set(lib) != {ROOT_ENV, BASICS, ENDPOINT, FRESH, STEALTH, HANDSHAKE, DNS, UNDERLAY, KILLSWITCH, RECOVERY, TEARDOWN,
                    META, ROOTFILES, *BRINGUP_OWN}:
        fail("scripts/lib holds %s, not the root prologue, the basics, the six blocks, the kill switch, the recovery pin,"
             " the teardown steps, the iface.meta rewrite, root's files and the bring-up's own tools"
             % sorted(lib))
    if any("#@python" in t for t in lib.values()):
        fail("a #@python line of scripts/lib names no program or is not a line of its own")
    rendered = {n: read(os.path.join(rendered_dir, n)) for n in os.listdir(rendered_dir)}
    if set(rendered) != set(CARRIES):
        fail("embedded scripts %s differ from the expected %s" % (sorted(rendered), sorted(CARRIES)))

    for name, text in sorted(rendered.items()):
        found = blocks_in(name, text)
        for block, body in found:
            if lib.get(block) != body:
                fail("%s: its copy of %s differs from scripts/lib/%s" % (name, block, block))
        order = [b for b, _ in found]
        if order != CARRIES.get(name):
            fail("%s carries %s, expected %s" % (name, order, CARRIES.get(name)))
        for term, body in heredocs(text):
            if body is None:
                fail("%s: here-document %s never ends" % (name, term))

    # Each installed helper is written whole: the body of its here-document
    # is exactly the standalone script, so it cannot hold its terminator.
    up = dict(heredocs(rendered["bringup.sh"]))
    for term, helper in INSTALLS:
        if up.get(term) != rendered[helper]:
            fail("bringup.sh: here-document %s does not hold %s whole" % (term, helper))
        if term in rendered[helper].split("\n"):
            fail("%s holds the line %s" % (helper, term))
        # The bring-up takes the text in without its trailing newlines and
        # puts back one.
        if not rendered[helper].endswith("\n") or rendered[helper].endswith("\n\n"):
            fail("%s does not end with exactly one newline" % helper)
    wrap = dict(heredocs(rendered["reconnect-wrapper.sh"]))
    if wrap.get("TESMORA_RECONNECT_BODY") != rendered["bringup.sh"]:
        fail("reconnect-wrapper.sh: the stored reconnect.sh is not the bring-up")

    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
