#!/usr/bin/env python3
"""The package check sees the programs that tests start through a wrapper or a shell, by their path, or
through the helpers that run a shell command line."""

import importlib.machinery
import importlib.util
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader("check_packages", os.path.join(HERE, "..", "check-packages"))
spec = importlib.util.spec_from_loader("check_packages", loader)
check = importlib.util.module_from_spec(spec)
loader.exec_module(check)


class StartedPrograms(unittest.TestCase):
    def test_command_lines(self):
        cases = [
            ('run("env TERM=xterm-256color LANG=C.UTF-8 vim -u DEFAULTS x");', {"vim"}),
            ('run("sh -c \'htop -d 5; less x\' || true");', {"htop", "less", "true"}),
            ('run("script -q -f --log-out " + log + " -c \'env TERM=x top\'; exec sleep 9");', set()),
            ('run("script -q -f --log-out /tmp/l -c \'env TERM=x top\'; exec sleep 9");', {"top", "sleep"}),
            ('Command{.program = "sh", .args = {"-c", "iperf3 -s -p 5201"}};', {"iperf3"}),
            ('exec_of({"env", "LANG=C", "dig", "@::1"});', {"dig"}),
            ('exec_of({"timeout", "5", "nft", "list"});', {"nft"}),
            ('run("timeout 5 nft list ruleset");', {"nft"}),
            ('run("env " "LC_ALL=C " "dnsperf -s ::1");', {"dnsperf"}),
            # Words that only read like commands.
            ('ADD_FAILURE() << "shell output was" << text;', set()),
            ('auto r = run("sh");', set()),
        ]
        for text, programs in cases:
            with self.subTest(text=text):
                self.assertEqual(check.started_programs(text), programs)

    def test_an_argument_list_after_env(self):
        self.assertEqual(check.started_programs('exec_of({"env", "vim", "-u", "NONE"});'), {"vim"})


class RunPrograms(unittest.TestCase):
    def test_paths_and_shell_lines(self):
        cases = [
            ('auto found = display.tool("/usr/bin/xwininfo", {"-name", "Quorvel"});', {"/usr/bin/xwininfo"}),
            ('Program app(dir, {"-c", conf}, {}, "/usr/sbin/nginx");', {"/usr/sbin/nginx"}),
            ('run(dir, {"-m", "sh", "-c", s}, {}, "/usr/bin/unshare");', {"/usr/bin/unshare"}),
            ('inet.sh("ip addr add 20.77.2.2/24 dev eth0 && ip route add default via 20.77.2.1");', {"ip"}),
            ('computer.in_ns("curl -s -m 10 " + url);', {"curl"}),
            ('std::system(("openssl req -x509 " "-nodes " + key).c_str());', {"openssl"}),
            ('FILE* p = ::popen(("stty -a -F " + tty).c_str(), "r");', {"stty"}),
            ('shell("ip netns exec " + name_ + " miniupnpd -d -f " + conf);', {"ip"}),
            ('ns.sh("ip netns exec qv-lab ping -c 1 x");', {"ip", "ping"}),
            ('Program(dir, {"netns", "exec", ns.name(), "python3", "-c", s}, {}, "/usr/sbin/ip");',
             {"python3", "/usr/sbin/ip"}),
            ('run(d, {"netns", "exec", "qv-a", "dig", "@::1"}, {}, "/usr/sbin/ip");', {"dig", "/usr/sbin/ip"}),
            # A path that is only a text of the test, and calls that only read like a shell line's helper.
            ('EXPECT_EQ(unit, "ExecStart=/usr/bin/quorveld run");', set()),
            ('fresh("dig is a word here");', set()),
            ('t.ui.frame(only);', set()),
        ]
        for text, programs in cases:
            with self.subTest(text=text):
                self.assertEqual(check.run_programs(text), programs)


if __name__ == "__main__":
    sys.exit(unittest.main())
