#!/usr/bin/python3
"""Drives korvane with an independent DCE/RPC client (impacket): bind by
UUID and version over ncacn_ip_tcp, call the three procedures with
impacket's own NDR encoding, check the replies and that a learnt word
raises the next score, also after korvane was stopped with SIGTERM and
started again. Exit 77 (skipped) when impacket is missing."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

try:
    from impacket.dcerpc.v5 import transport
    from impacket.dcerpc.v5.dtypes import DOUBLE, LONG, STR
    from impacket.dcerpc.v5.ndr import NDRCALL
    from impacket.uuid import uuidtup_to_bin
except ImportError as e:
    print("skipped: /usr/bin/python3 cannot import impacket (%s); install python3-impacket" % e)
    sys.exit(77)

INTERFACE = uuidtup_to_bin(("dc2bcdfc-4ca4-4d81-b3d9-a0c11ebfeb80", "1.0"))


class AddLogLine(NDRCALL):
    opnum = 0
    structure = (("text", STR),)


class AddLogLineResponse(NDRCALL):
    structure = (("ErrorCode", LONG),)


class GetSpamProps(NDRCALL):
    opnum = 1
    structure = (("clientTag", STR), ("clientName", STR), ("subject", STR), ("wordList", STR), ("numWords", LONG))


class GetSpamPropsResponse(NDRCALL):
    structure = (("probability", DOUBLE), ("ErrorCode", LONG))


class LearnWords(NDRCALL):
    opnum = 2
    structure = (("clientTag", STR), ("clientName", STR), ("subject", STR), ("wordList", STR), ("kind", LONG))


class LearnWordsResponse(NDRCALL):
    structure = (("ErrorCode", LONG),)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def word_list(words):
    return "".join("%s\x01%d\x02" % (w, n) for w, n in sorted(words.items()))


def word_request(call, words, number, field):
    req = call()
    req["clientTag"] = "\x00"
    req["clientName"] = "IMPACKET\x00"
    req["subject"] = "interop\x00"
    req["wordList"] = word_list(words) + "\x00"
    req[field] = number
    return req


def score(dce, words):
    resp = dce.request(word_request(GetSpamProps, words, 15, "numWords"))
    assert resp["ErrorCode"] == 0, resp["ErrorCode"]
    return resp["probability"]


def start(program, env, port):
    proc = subprocess.Popen([program], env=env)
    for _ in range(1000):
        assert proc.poll() is None, "korvane ended with %s" % proc.returncode
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.01)
    raise AssertionError("korvane does not listen")


def connect(port):
    rpc = transport.DCERPCTransportFactory("ncacn_ip_tcp:127.0.0.1[%d]" % port)
    dce = rpc.get_dce_rpc()
    dce.connect()
    dce.bind(INTERFACE)
    return dce


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=30) == 0, proc.returncode


def main():
    server_binary = sys.argv[1]
    root = tempfile.mkdtemp(prefix="korvane-interop-")
    proc = None
    try:
        port = free_port()
        with open(os.path.join(root, "endpoints"), "w") as f:
            f.write("20001 %d\n" % port)
        program_dir = os.path.join(root, "server")
        os.mkdir(program_dir)
        program = shutil.copy2(server_binary, program_dir)
        env = dict(os.environ, WINLAYER_ROOT=root, WINLAYER_RPC_LISTEN="127.0.0.1")
        proc = start(program, env, port)
        dce = connect(port)

        req = AddLogLine()
        req["text"] = "IMPACKET\x00"
        assert dce.request(req)["ErrorCode"] == 0

        before = score(dce, {"viagra": 1})
        assert abs(before - 0.5) < 1e-9, before
        resp = dce.request(word_request(LearnWords, {"viagra": 3, "cheap": 1}, 1, "kind"))
        assert resp["ErrorCode"] == 0
        after = score(dce, {"viagra": 1})
        assert after > before, (before, after)

        # Requests cut into small fragments are reassembled.
        dce.set_max_fragment_size(16)
        resp = dce.request(word_request(LearnWords, {"w%03d" % i: 1 for i in range(300)}, 0, "kind"))
        assert resp["ErrorCode"] == 0
        dce.set_max_fragment_size(0)
        assert score(dce, {"w150": 1}) < 0.5

        dce.disconnect()

        # What was learnt is in the files once korvane has stopped.
        stop(proc)
        proc = start(program, env, port)
        dce = connect(port)
        again = score(dce, {"viagra": 1})
        assert abs(again - after) < 1e-9, (after, again)
        assert score(dce, {"w150": 1}) < 0.5
        dce.disconnect()
        stop(proc)
        proc = None
        print("impacket interoperability: ok (score %.6f -> %.6f)" % (before, after))
        return 0
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
