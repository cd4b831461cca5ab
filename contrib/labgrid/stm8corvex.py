"""A labgrid driver that writes a program into an STM8 board with stm8_corvex.

It binds the board's serial port: a NetworkSerialPort (a port another machine
shares through ser2net, as labgrid's exporter does; reached as
rfc2217://host:port) or a local one (RawSerialPort, USBSerialPort). The RFC
2217 server admits one client: a console driver on the same port is
deactivated while the tool runs and activated again afterwards.

For Debian's python3-labgrid 0.4.1 and newer. Load it from the environment
file:

    imports:
      - stm8corvex.py
"""

import logging
import subprocess

import attr

from labgrid.binding import BindingState
from labgrid.driver.common import Driver
from labgrid.driver.exception import ExecutionError
from labgrid.factory import target_factory
from labgrid.resource import NetworkSerialPort
from labgrid.step import step
from labgrid.util.proxy import proxymanager


@target_factory.reg_driver
@attr.s(eq=False)
class Stm8CorvexDriver(Driver):
    """Uploads, verifies and probes through stm8_corvex.

    Args:
        tool (str): the stm8_corvex executable (default: found on PATH)
        reset (str): how the board is restarted: both, dtr, rts or manual
        image (str): an image key of the environment's images, for upload()
            without a file name
        timeout (float): seconds one run of the tool may take
    """

    bindings = {
        "port": {"NetworkSerialPort", "RawSerialPort", "USBSerialPort"},
    }

    tool = attr.ib(default="stm8_corvex", validator=attr.validators.instance_of(str))
    reset = attr.ib(default="both", validator=attr.validators.in_(["both", "dtr", "rts", "manual"]))
    image = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    timeout = attr.ib(default=300.0, validator=attr.validators.instance_of(float))

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.logger = logging.getLogger(f"{self}:{self.target}")

    def on_activate(self):
        pass

    def on_deactivate(self):
        pass

    def port_name(self):
        """The port as the tool takes it."""
        if isinstance(self.port, NetworkSerialPort):
            if self.port.protocol != "rfc2217":
                raise ExecutionError(
                    f"{self.port} speaks {self.port.protocol}: stm8_corvex needs RFC 2217 (DTR/RTS and the line settings)"
                )
            host, port = proxymanager.get_host_and_port(self.port)
            return f"rfc2217://{host}:{port}"
        return self.port.port

    def _others_on_the_port(self):
        """Active drivers that hold the same port (a console): they would keep the
        server's one connection, or take the bootloader's answers."""
        return [
            driver
            for driver in self.target.drivers
            if driver is not self
            and getattr(driver, "port", None) is self.port
            and driver.state is BindingState.active
        ]

    def _run(self, arguments):
        command = [self.tool, f"--reset={self.reset}"] + arguments
        active_before = [d for d in self.target.drivers if d.state is BindingState.active and d is not self]
        for driver in self._others_on_the_port():
            self.logger.debug("deactivating %s while stm8_corvex runs", driver)
            self.target.deactivate(driver)
        try:
            self.logger.debug("running %s", " ".join(command))
            result = subprocess.run(
                command,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL,
                timeout=self.timeout,
                check=False,
                text=True,
            )
        finally:
            # Everything that was active before, consoles and their clients.
            for driver in active_before:
                if driver.state is BindingState.bound:
                    self.target.activate(driver)
        if result.returncode != 0:
            raise ExecutionError(
                f"stm8_corvex ended with status {result.returncode}", stdout=result.stdout.splitlines()
            )
        return result.stdout

    @Driver.check_active
    @step(args=["filename"])
    def upload(self, filename=None):
        """Writes the Intel HEX file (or the image named by `image`) into the board."""
        if filename is None and self.image is not None:
            filename = self.target.env.config.get_image_path(self.image)
        if filename is None:
            raise ExecutionError("upload needs a HEX file: a file name or the driver's image")
        return self._run([self.port_name(), filename, "notxbar"])

    @Driver.check_active
    @step(args=["filename"])
    def verify(self, filename):
        """Compares the board's program with the file, writing nothing."""
        return self._run(["--verify", self.port_name(), filename])

    @Driver.check_active
    @step()
    def probe(self):
        """The tool's report on the port, the wiring and the bootloader."""
        return self._run(["--probe", self.port_name()])
