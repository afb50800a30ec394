"""A python-can interface for LoomCAN ports.

Registered under the interface name "loomcan", so that::

    bus = can.Bus(interface="loomcan", channel=3, bitrate=500000)

opens LoomCAN port 3 at 500 kbit/s through libloomcan.so.
"""

from .bus import DEFAULT_READY_TIMEOUT, LoomCANBus, acceptance_filter, baud_rate_code

__all__ = ["DEFAULT_READY_TIMEOUT", "LoomCANBus", "acceptance_filter", "baud_rate_code"]
