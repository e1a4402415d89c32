"""The functional test framework: simulated units (namespaces, a pseudo-terminal
serial line, a LAN bridge), the host simulator with its own host-link codec,
the web server in front, and the helpers the scenarios share. Scenarios import
it as `from framework import harness`; the demo runs it as `python3 -m
framework.demo`."""
