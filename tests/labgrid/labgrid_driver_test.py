"""The labgrid driver with labgrid's library alone (no coordinator): a
NetworkSerialPort that points at ser2net on loopback in front of the emulated
board, a console (SerialDriver) on the same port, and Stm8CorvexDriver.

Usage: labgrid_driver_test.py SOURCE_DIR STM8_CORVEX EMULATOR MODEM_AID
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE, TOOL, EMULATOR, AID = sys.argv[1:5]
sys.argv[1:] = sys.argv[5:]

from labgrid import Environment  # noqa: E402
from labgrid.binding import BindingState  # noqa: E402
from labgrid.driver.exception import ExecutionError  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return False
        except OSError:
            return True


def pattern(address):
    return (address * 7 + 0x82) & 0xFF


def hex_text(first, last):
    lines = []
    for a in range(first, last + 1, 16):
        data = [pattern(b) for b in range(a, min(a + 16, last + 1))]
        record = [len(data), a >> 8, a & 0xFF, 0] + data
        record.append(-sum(record) & 0xFF)
        lines.append(":" + "".join(f"{b:02X}" for b in record))
    return "\n".join(lines) + "\n:00000001FF\n"


class DriverThroughSer2net(unittest.TestCase):
    # One environment for all: labgrid registers a driver class once per process.
    @classmethod
    def setUpClass(cls):
        cls.server = cls.board = None
        try:
            cls.start()
        except BaseException:
            cls.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.target.deactivate_all_drivers()
        cls.stop()

    @classmethod
    def start(cls):
        self = cls
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.flash = os.path.join(d, "flash.bin")
        log = os.path.join(d, "modem.log")
        self.board = subprocess.Popen(
            [EMULATOR, "--flash", self.flash, "--modem-log", log, "--uploads", "0"],
            stdout=subprocess.PIPE, text=True)
        device = self.board.stdout.readline().strip()
        port = free_port()
        config = os.path.join(d, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("connection: &board\n"
                    f"  accepter: telnet(rfc2217),tcp(nodelay=true),127.0.0.1,{port}\n"
                    f"  connector: serialdev,{device},57600n82,local\n"
                    "  options:\n    chardelay: false\n")
        env = dict(os.environ, LD_PRELOAD=AID, MODEM_AID_LOG=log, ASAN_OPTIONS="verify_asan_link_order=0")
        self.server = subprocess.Popen(
            ["/usr/sbin/ser2net", "-n", "-c", config, "-P", os.path.join(d, "ser2net.pid")],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not listening(port):
            if time.monotonic() > deadline:
                raise RuntimeError("ser2net does not listen")
            time.sleep(0.01)
        environment = os.path.join(d, "env.yaml")
        with open(environment, "w") as f:
            f.write("targets:\n"
                    "  main:\n"
                    "    resources:\n"
                    "      NetworkSerialPort:\n"
                    "        host: 127.0.0.1\n"
                    f"        port: {port}\n"
                    "        speed: 57600\n"
                    "    drivers:\n"
                    "      SerialDriver: {}\n"
                    "      Stm8CorvexDriver:\n"
                    f"        tool: {TOOL}\n"
                    "imports:\n"
                    f"  - {os.path.join(SOURCE, 'contrib', 'labgrid', 'stm8corvex.py')}\n")
        self.target = Environment(environment).get_target("main")

    @classmethod
    def stop(cls):
        self = cls
        for process in (self.server, self.board):
            if process is None:
                continue
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if self.board is not None:
            self.board.stdout.close()
        self.dir.cleanup()

    def test_upload_with_the_console_active(self):
        console = self.target.get_driver("SerialDriver")
        self.assertIs(console.state, BindingState.active)
        driver = self.target.get_driver("Stm8CorvexDriver")
        program = os.path.join(self.dir.name, "app.ihx")
        with open(program, "w") as f:
            f.write(hex_text(0x8000, 0x80FF))
        output = driver.upload(program)
        self.assertIn("stm8_corvex done", output)
        with open(self.flash, "rb") as f:
            self.assertEqual(list(f.read()[:256]), [pattern(a) for a in range(0x8000, 0x8100)])
        # The console has the port again.
        self.assertIs(console.state, BindingState.active)
        self.assertIn("Round trip:", driver.probe())

    def test_a_failing_run_raises_with_the_tools_words(self):
        driver = self.target.get_driver("Stm8CorvexDriver")
        with self.assertRaises(ExecutionError) as raised:
            driver.upload(os.path.join(self.dir.name, "missing.ihx"))
        self.assertTrue(any("missing.ihx" in line for line in raised.exception.stdout), raised.exception.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
