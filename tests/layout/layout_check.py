#!/usr/bin/env python3
"""Keeps the source folders' dependencies pointing one way.

platform <- runtime <- config, ssh <- proxy (proxy/channels below it),
web <- app <- console. A folder may include the headers of the folders
listed for it in ALLOWED and its own; its library in CMakeLists.txt may
link only the libraries of those folders. A folder named in NEVER_REACHES
may not reach the folders listed for it even through others: no chain of
includes from its sources and no chain of library links from its library
ends there (the web server and the stream channels know nothing of the SSH
client, which only the proxy engine drives).

A folder may hold rooms (ROOMS): ssh/ keeps its layers in ssh/transport/,
ssh/keys/ and so on. A room's files belong to their folder for the rules
above; among themselves a room may include its own headers, the folder's
own (its core) and those of the rooms listed for it; the core may include
every room. Other folders may include only the folder's PUBLIC headers.

Run with a source tree as its argument to check that tree (exit code 1 and
one line per breach when it is broken), or with --self-test to check the
checker on small trees of its own.
"""
import os
import re
import sys
import tempfile
import unittest

ALLOWED = {
    "platform": set(),
    "runtime": {"platform"},
    "config": {"platform", "runtime"},
    "ssh": {"platform", "runtime"},
    "proxy/channels": {"platform", "runtime"},
    "proxy": {"platform", "runtime", "config", "ssh", "proxy/channels"},
    "web": {"platform", "runtime", "config", "proxy/channels"},
    "app": {"platform", "runtime", "config", "ssh", "proxy/channels", "proxy", "web"},
    "console": {"platform", "runtime", "config", "ssh", "proxy/channels", "proxy", "web", "app"},
}

# The SSH client's rooms and the rooms each may use besides its own and the
# core in ssh/ itself (the state record SshVars.h names every room's state,
# and SSHControl drives them all). The transport, protocol 1's packet forms
# included, is the floor; protocol 1 sits on top.
ROOMS = {
    "ssh": {
        "transport": set(),
        "keys": {"transport"},
        "kex": {"transport", "keys"},
        "auth": {"transport", "keys", "kex"},
        "session": {"transport"},
        "proto1": {"transport", "keys", "kex", "session"},
    },
}

# The only headers of a folder with rooms that other folders may include.
PUBLIC = {
    "ssh": {"ssh/SSHControl.h", "ssh/SshSessionHost.h", "ssh/SshKeyHolder.h"},
}

# The folders that a folder may not reach even through others.
NEVER_REACHES = {
    "proxy/channels": {"ssh"},
    "web": {"ssh"},
}

SOURCE_SUFFIXES = (".h", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
FOLDER_LIBRARY = re.compile(r"quillarch_folder_library\(\s*(\w+)\s+([\w/]+)([^)]*)\)", re.S)
LINK = re.compile(r"target_link_libraries\(\s*(\w+)\s+(?:PUBLIC|PRIVATE|INTERFACE)?([^)]*)\)", re.S)


def folder_of(path):
    """The folder a tree-relative path belongs to, or None outside them."""
    path = path.replace(os.sep, "/")
    for folder in sorted(ALLOWED, key=len, reverse=True):
        if path.startswith(folder + "/"):
            rest = path[len(folder) + 1:].split("/")
            # proxy/channels/X.h belongs to proxy/channels, not to proxy;
            # ssh/kex/X.h belongs to ssh.
            if len(rest) == 1 or (len(rest) == 2 and rest[0] in ROOMS.get(folder, {})):
                return folder
    return None


def room_of(path):
    """The room of a tree-relative path: "" for its folder's core."""
    parts = path.replace(os.sep, "/").split("/")
    return parts[-2] if len(parts) >= 3 and parts[-2] in ROOMS.get("/".join(parts[:-2]), {}) else ""


def source_files(root, folder):
    """The folder's source files and its rooms', as tree-relative paths, and
    the breaches of subfolders that are not rooms."""
    directory = os.path.join(root, folder)
    files, breaches = [], []
    for name in sorted(os.listdir(directory)):
        full = os.path.join(directory, name)
        if name.endswith(SOURCE_SUFFIXES) and os.path.isfile(full):
            files.append(f"{folder}/{name}")
        elif folder in ROOMS and os.path.isdir(full):
            if name not in ROOMS[folder]:
                breaches.append(f"{folder}/{name}: a room without a place in the picture")
                continue
            files += [f"{folder}/{name}/{inner}" for inner in sorted(os.listdir(full))
                      if inner.endswith(SOURCE_SUFFIXES)]
    return files, breaches


def include_breach(path, folder, included):
    """Why the file path of folder may not include the header included, or None."""
    target = folder_of(included)
    if target is None:
        return None
    if target != folder:
        if target not in ALLOWED[folder]:
            return f"{folder} may not depend on {target}"
        if target in PUBLIC and included not in PUBLIC[target]:
            return f"outside {target}/ only {', '.join(sorted(PUBLIC[target]))} may be included"
        return None
    room, needed = room_of(path), room_of(included)
    if room and needed and needed != room and needed not in ROOMS[folder][room]:
        return f"{folder}/{room} may not depend on {folder}/{needed}"
    return None


def include_breaches(root):
    breaches = []
    for folder in ALLOWED:
        if not os.path.isdir(os.path.join(root, folder)):
            continue
        files, misplaced = source_files(root, folder)
        breaches += misplaced
        for path in files:
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    reason = include_breach(path, folder, match.group(1))
                    if reason:
                        breaches.append(f"{path}:{number}: includes {match.group(1)} ({reason})")
    return breaches


def libraries(root):
    """The folder of each folder library in CMakeLists.txt, and every (target, dependency) link."""
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as lists:
        text = re.sub(r"#[^\n]*", "", lists.read())
    folders = {}
    links = []
    for target, folder, rest in FOLDER_LIBRARY.findall(text):
        folders[target] = folder
        links += [(target, dependency) for dependency in rest.split()]
    for target, rest in LINK.findall(text):
        links += [(target, dependency) for dependency in rest.split()]
    return folders, links


def link_breaches(root):
    folders, links = libraries(root)
    breaches = []
    for target, dependency in links:
        if target not in folders or dependency not in folders:
            continue
        folder, needed = folders[target], folders[dependency]
        if folder not in ALLOWED:
            breaches.append(f"CMakeLists.txt: {target} is the library of {folder}, a folder without a place in the picture")
        elif needed == folder or needed not in ALLOWED[folder]:
            breaches.append(f"CMakeLists.txt: {target} links {dependency} ({folder} may not depend on {needed})")
    return breaches


def in_folder(path, folder):
    """True when a tree-relative path lies in the folder or below it."""
    return path.replace(os.sep, "/").startswith(folder + "/")


def quoted_includes(root, path):
    """The tree-relative paths of the existing files that a file includes."""
    found = []
    try:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for line in source:
                match = INCLUDE.match(line)
                if match and os.path.isfile(os.path.join(root, match.group(1))):
                    found.append(match.group(1))
    except OSError:
        pass
    return found


def include_reach_breaches(root):
    """Chains of includes from a folder's sources into a folder it may never reach."""
    breaches = []
    for folder, forbidden in sorted(NEVER_REACHES.items()):
        if not os.path.isdir(os.path.join(root, folder)):
            continue
        for start in source_files(root, folder)[0]:
            # Breadth first, so that the chain reported is a shortest one.
            chains = {start: [start]}
            queue = [start]
            while queue:
                path = queue.pop(0)
                hit = next((f for f in sorted(forbidden) if in_folder(path, f)), None)
                if hit is not None:
                    breaches.append(f"{start}: reaches {hit} through " + " -> ".join(chains[path]))
                    break
                for included in quoted_includes(root, path):
                    if included not in chains:
                        chains[included] = chains[path] + [included]
                        queue.append(included)
    return breaches


def link_reach_breaches(root):
    """Chains of library links from a folder's library into a folder it may never reach."""
    folders, pairs = libraries(root)
    links = {}
    for target, dependency in pairs:
        links.setdefault(target, []).append(dependency)
    breaches = []
    for target, folder in sorted(folders.items()):
        forbidden = NEVER_REACHES.get(folder)
        if not forbidden:
            continue
        chains = {target: [target]}
        queue = [target]
        while queue:
            library = queue.pop(0)
            for dependency in links.get(library, []):
                if dependency not in folders or dependency in chains:
                    continue
                chains[dependency] = chains[library] + [dependency]
                if folders[dependency] in forbidden:
                    breaches.append(f"CMakeLists.txt: {target} reaches {dependency} ({folder} may never depend "
                                    f"on {folders[dependency]}) through " + " -> ".join(chains[dependency]))
                else:
                    queue.append(dependency)
    return breaches


def check(root):
    return include_breaches(root) + link_breaches(root) + include_reach_breaches(root) + link_reach_breaches(root)


class LayoutCheckTest(unittest.TestCase):
    """The checker on small trees: each breach it exists for is reported."""

    LISTS = ("quillarch_folder_library(qruntime runtime qplatform)\n"
             "quillarch_folder_library(qproxy proxy qchannels qruntime)\n"
             "quillarch_folder_library(qchannels proxy/channels qruntime)\n"
             "quillarch_folder_library(qapp app qproxy)\n")

    def tree(self, files, lists=LISTS):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        files = dict(files)
        files["CMakeLists.txt"] = lists
        for path, text in files.items():
            full = os.path.join(directory.name, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write(text)
        return directory.name

    def assert_one_breach(self, files, start, reason="", lists=LISTS):
        """The tree of files (and lists) has one breach, starting with start
        and naming reason."""
        breaches = check(self.tree(files, lists))
        self.assertEqual(len(breaches), 1, breaches)
        self.assertTrue(breaches[0].startswith(start), breaches[0])
        self.assertIn(reason, breaches[0])

    def test_downward_includes_and_links_pass(self):
        root = self.tree({
            "proxy/Session.cpp": '#include "proxy/channels/Channel.h"\n#include "runtime/Log.h"\n',
            "proxy/SshChannel.h": '#include "ssh/SshSessionHost.h"\n#include "proxy/channels/Channel.h"\n',
            "proxy/channels/Channel.h": '#include "runtime/Log.h"\n',
            "runtime/Log.h": "",
            "ssh/SshSessionHost.h": '#include "runtime/Log.h"\n',
            "app/App.cpp": '#include "proxy/Session.h"\n#include <vector>\n',
            "web/Page.cpp": '#include "proxy/channels/Channel.h"\n',
        })
        self.assertEqual(check(root), [])

    def test_upward_includes_are_reported_with_file_and_line(self):
        cases = [
            ("config/Table.cpp", '#include "app/Tables.h"\n', "config/Table.cpp:1: includes app/Tables.h"),
            ("proxy/channels/Tls.cpp", '\n#include "proxy/Session.h"\n', "proxy/channels/Tls.cpp:2: includes proxy/Session.h"),
            ("proxy/Session.cpp", '#include "app/Application.h"\n', "proxy/Session.cpp:1: includes app/Application.h"),
            ("web/Connection.cpp", '#include "proxy/Session.h"\n', "web/Connection.cpp:1: includes proxy/Session.h"),
            ("ssh/Client.cpp", '#include "config/Keys.h"\n', "ssh/Client.cpp:1: includes config/Keys.h"),
            ("runtime/Pool.h", '  #  include "platform/Io.h"\n#include "console/Keys.h"\n', "runtime/Pool.h:2: includes console/Keys.h"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                self.assert_one_breach({path: text}, expected)

    def test_links_against_the_direction_are_reported(self):
        cases = [
            "target_link_libraries(qchannels PUBLIC qproxy)\n",
            "target_link_libraries(qproxy PUBLIC qapp)\n",
            "quillarch_folder_library(qconfig config qruntime qapp)\n",
            "target_link_libraries(qruntime PUBLIC\n  qproxy)\n",
        ]
        for extra in cases:
            with self.subTest(extra=extra):
                self.assert_one_breach({}, "CMakeLists.txt: ", "may not depend on", self.LISTS + extra)

    def test_only_the_public_ssh_headers_are_included_from_outside(self):
        root = self.tree({
            "proxy/Ssh.cpp": '#include "ssh/SSHControl.h"\n#include "ssh/SshSessionHost.h"\n',
            "app/Keys.h": '#include "ssh/SshKeyHolder.h"\n',
        })
        self.assertEqual(check(root), [])
        cases = [
            ("proxy/Ssh.cpp", '#include "ssh/SshVars.h"\n', "proxy/Ssh.cpp:1: includes ssh/SshVars.h"),
            ("proxy/Session.cpp", '\n#include "ssh/kex/SshKex.h"\n', "proxy/Session.cpp:2: includes ssh/kex/SshKex.h"),
            ("app/App.h", '#include "ssh/transport/SshBuffer.h"\n', "app/App.h:1: includes ssh/transport/SshBuffer.h"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                self.assert_one_breach({path: text}, expected, "only ssh/SSHControl.h")

    def test_rooms_include_only_the_rooms_below_them(self):
        allowed = {
            "ssh/kex/Kex.cpp": '#include "ssh/keys/Key.h"\n#include "ssh/transport/Packet.h"\n#include "ssh/Vars.h"\n',
            "ssh/proto1/Loop1.cpp": '#include "ssh/session/Channels.h"\n#include "ssh/kex/HostKey.h"\n',
            "ssh/session/Loop.cpp": '#include "ssh/session/Channels.h"\n#include "runtime/Log.h"\n',
            "ssh/Vars.h": '#include "ssh/proto1/Kex1.h"\n#include "ssh/auth/Auth2.h"\n',
        }
        self.assertEqual(check(self.tree(allowed)), [])
        cases = [
            ("ssh/transport/Packet.cpp", '#include "ssh/kex/Kex.h"\n', "ssh/transport may not depend on ssh/kex"),
            ("ssh/transport/Cipher.cpp", '#include "ssh/proto1/Kex1.h"\n', "ssh/transport may not depend on ssh/proto1"),
            ("ssh/keys/Sign.cpp", '#include "ssh/session/Channels.h"\n', "ssh/keys may not depend on ssh/session"),
            ("ssh/session/Loop.cpp", '#include "ssh/auth/Auth2.h"\n', "ssh/session may not depend on ssh/auth"),
            ("ssh/kex/Kex.h", '#include "config/Keys.h"\n', "ssh may not depend on config"),
        ]
        for path, text, reason in cases:
            with self.subTest(path=path):
                self.assert_one_breach({path: text}, path + ":1: ", reason)

    def test_a_subfolder_that_is_not_a_room_is_reported(self):
        breaches = check(self.tree({"ssh/misc/Helper.cpp": "", "ssh/kex/Kex.cpp": ""}))
        self.assertEqual(breaches, ["ssh/misc: a room without a place in the picture"])

    def test_the_ssh_client_is_out_of_reach_of_the_web_server_and_the_stream_channels(self):
        # Each chain is allowed link by link except where it starts in the
        # channels; the web server's chain through them is reported too.
        cases = [
            ({"web/Page.cpp": '#include "proxy/channels/Channel.h"\n',
              "proxy/channels/Channel.h": '#include "ssh/Host.h"\n', "ssh/Host.h": ""},
             ["proxy/channels/Channel.h:1: includes ssh/Host.h",
              "proxy/channels/Channel.h: reaches ssh through proxy/channels/Channel.h -> ssh/Host.h",
              "web/Page.cpp: reaches ssh through web/Page.cpp -> proxy/channels/Channel.h -> ssh/Host.h"]),
            ({"web/Page.h": '#include "ssh/session/Host.h"\n', "ssh/session/Host.h": ""},
             ["web/Page.h:1: includes ssh/session/Host.h (web may not depend on ssh)",
              "web/Page.h: reaches ssh through web/Page.h -> ssh/session/Host.h"]),
        ]
        for files, expected in cases:
            with self.subTest(files=sorted(files)):
                breaches = [b for b in check(self.tree(files)) if not b.startswith("CMakeLists.txt")]
                self.assertEqual(len(breaches), len(expected), breaches)
                for prefix in expected:
                    self.assertTrue(any(b.startswith(prefix) for b in breaches), (prefix, breaches))

    def test_links_into_the_ssh_client_are_reported_along_the_chain(self):
        lists = (self.LISTS + "quillarch_folder_library(qssh ssh qruntime)\n"
                 "quillarch_folder_library(qweb web qchannels qruntime)\n"
                 "target_link_libraries(qchannels PUBLIC qssh)\n")
        breaches = check(self.tree({}, lists))
        self.assertIn("CMakeLists.txt: qchannels links qssh (proxy/channels may not depend on ssh)", breaches)
        self.assertIn("CMakeLists.txt: qweb reaches qssh (web may never depend on ssh) through qweb -> qchannels -> qssh",
                      breaches)
        self.assertEqual(len(breaches), 3, breaches)

    def test_commented_links_and_outside_libraries_are_ignored(self):
        lists = self.LISTS + ("# target_link_libraries(qproxy PUBLIC qapp)\n"
                              "target_link_libraries(qproxy PUBLIC OpenSSL::SSL)\n"
                              "target_link_libraries(test_proxy PRIVATE qapp)\n")
        self.assertEqual(check(self.tree({}, lists)), [])


def main():
    if sys.argv[1:] == ["--self-test"]:
        sys.argv[1:] = []
        unittest.main(verbosity=2)
        return 0
    if len(sys.argv) != 2:
        print("usage: layout_check.py SOURCE_ROOT | --self-test", file=sys.stderr)
        return 2
    root = sys.argv[1]
    for folder in ALLOWED:
        if not os.path.isdir(os.path.join(root, folder)):
            print(f"{root}: no folder {folder}", file=sys.stderr)
            return 1
    breaches = check(root)
    for breach in breaches:
        print(breach)
    if breaches:
        return 1
    print("Every include and library link points down.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
